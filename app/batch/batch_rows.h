// batch_rows.h - the rows of a --batch file: one device and its wanted
// settings per row.
//
// Two forms are read, told apart by the first character that is not
// blank: '{' starts JSON Lines, anything else is CSV with a header row.
//
//   CSV (RFC 4180): fields separated by commas, records by CRLF or LF, a
//   field in double quotes may hold commas, line breaks and doubled
//   quotes ("").  The first record names the columns; the separator is
//   the one of comma, semicolon and tab that it holds most often (a
//   comma when it holds none), as spreadsheets save CSV in their
//   language.  A UTF-8 byte order
//   mark before it is skipped, and so are records that are entirely empty.
//   Every record has as many fields as the header.
//
//   JSON Lines: one object per line; blank lines are skipped.  Values are
//   strings or null.
//
// Columns (CSV header names, JSON keys): mac or device (exactly one per
// row; mac in a form parse_mac_forms takes, core/mac_forms.h), login, pw,
// pw-new, ipacp, ip, netmask, gateway; and one of k_batch_name_columns,
// the row's name or comment, never sent, shown in the report (any text
// but a NUL byte; a line break is shown escaped).  A missing column, an empty cell
// and null all mean "not sent".  Blanks around a header name
// and around mac, device, ipacp, ip, netmask and gateway are dropped; the
// login and the passwords are taken as written.  A row names a target no
// other row names.  ipacp is none, dhcp or bootp; ip and gateway are IPv4
// addresses as inet_pton reads them (four decimal numbers 0 to 255);
// netmask is such an address whose ones come first; no value holds a line
// break (the row check of core/params.h, param_value_problem): a value
// the device would refuse is refused before anything is sent.
//
// Every problem of a file is found in one reading, each naming its line;
// up to BATCH_PROBLEMS_LISTED are kept, and the count of the rest.
//
//     std::vector<BatchRow> rows;
//     batch_problems found;
//     if (!parse_batch_rows(text, rows, found, nullptr))
//         for (const std::string &problem : found.listed)
//             fprintf(stderr, "%s: %s\n", path, problem.c_str());
#ifndef QD_APP_BATCH_ROWS_H
#define QD_APP_BATCH_ROWS_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

struct BatchRow {
    int number = 0;             // 1-based, the CSV header not counted
    int line = 0;               // line of the file where the row starts
    bool usb = false;           // a SCSI generic node takes the row
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    std::string target;         // the device path as written (without the
                                // scan's "USB: "), or the MAC as
                                // aa:bb:cc:dd:ee:ff
    // usb: the node - the device cell's path, or the node whose unit
    // answered with the row's MAC (then mac_on_usb, and target stays the
    // MAC the row names)
    std::string node;
    bool mac_on_usb = false;
    std::string name;           // the name or comment column, as written
                                // (blanks around it dropped); "" if none
    // Request parameter key ("su", "supw", "supwnew", "ipacp", "ip", "nm",
    // "gw") -> value, for the cells that hold one.
    std::map<std::string, std::string> params;
};

// The names of the column that names a row, as a spreadsheet's user
// calls it; a file has at most one of them.
constexpr const char *k_batch_name_columns[] = {
    "name", "label", "comment", "description", "note", "notes"};

// A file's problems listed at most; the rest are counted.
enum { BATCH_PROBLEMS_LISTED = 20 };

struct batch_problems {
    std::vector<std::string> listed;    // "line 4: ...", in file order
    size_t more = 0;                    // found beyond the listed ones
};

// How a file was read.
struct batch_format {
    bool json_lines = false;
    char separator = ',';               // CSV: ',', ';' or '\t'
};

// Reads every row of text.  True with rows filled; false with found
// holding every problem (up to BATCH_PROBLEMS_LISTED, in file order, each
// saying on which line: "line 4: ..."); rows are then unspecified.
// format, when not NULL, says how the text was read.  Never throws.
bool parse_batch_rows(const std::string &text, std::vector<BatchRow> &rows,
                      batch_problems &found, batch_format *format);

// parse_batch_rows with the problems as one text: batch_problems_text.
bool parse_batch_rows(const std::string &text, std::vector<BatchRow> &rows,
                      std::string &why);

// The problems one to a line (no line break after the last), then "and N
// more problems" when there were more.
std::string batch_problems_text(const batch_problems &found);

// "commas", "semicolons" or "tabs".
const char *batch_separator_name(char separator);

// Checks the value of a column: true when it may be sent, or false with
// why naming the column and the value ("ip \"10.1.0.300\" is not an IPv4
// address ...") - a secret's value or one broken over lines not shown.
// Columns that take any text (login, the passwords) fail only for a line
// break or a NUL.
bool check_batch_value(const std::string &column, const std::string &value,
                       std::string &why);

// Refuses a set of rows that would give two devices one static IP
// address: a row whose ip (its own or, for an empty cell, defaults' "ip")
// is not empty and whose mode (likewise) is not dhcp or bootp.  True when
// no two rows share one; otherwise false with why naming both rows
// ("line 5: ip 10.0.0.7 of fe:00:00:42:00:02 is given to
// fe:00:00:42:00:01 on line 3 too").  defaults holds request keys.
bool check_distinct_addresses(const std::vector<BatchRow> &rows,
                              const std::map<std::string, std::string> &defaults,
                              std::string &why);

// The request parameter key of a column name, or nullptr for a name that is
// no column ("mac" and "device" have none either).
const char *batch_column_key(const std::string &column);

#endif // QD_APP_BATCH_ROWS_H
