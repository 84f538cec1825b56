// batch_rows.cpp - reading a --batch file into rows (the manual is
// batch_rows.h).  Both readers only collect cells; one function checks
// and stores a row, so CSV and JSON Lines obey the same rules.

#include "batch/batch_rows.h"

#include <string.h>

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/address_check.h"
#include "core/mac_forms.h"
#include "core/params.h"
#include "core/target.h"

namespace {

// A column: the target's two, the row's name (never sent: the names a
// spreadsheet gives such a column), then one per request parameter.
struct Column {
    const char *name;
    const request_param *param;     // nullptr for the others
    bool trimmed;                   // blanks around the value are dropped
    bool names_row = false;         // the row's name or comment
    bool note = false;              // what a scan with settings writes for
                                    // people: read, never kept or sent
};

const std::vector<Column> &columns()
{
    static const std::vector<Column> all = [] {
        std::vector<Column> list = {{TARGET_MAC_NAME, nullptr, true},
                                    {TARGET_USB_NAME, nullptr, true}};
        for (const char *name : k_batch_name_columns)
            list.push_back({name, nullptr, true, true});
        // The login and the passwords are taken as written.
        for (const request_param &p : k_request_params)
            list.push_back({p.option, &p, p.check != PARAM_TEXT});
        // What a scan with settings writes beside them for people: read,
        // and never sent, so that its file comes back unchanged.
        for (const char *note : {"interface", "type", "error", "message"})
            list.push_back({note, nullptr, true, false, true});
        return list;
    }();
    return all;
}

const Column *find_column(const std::string &name)
{
    for (const Column &c : columns())
        if (name == c.name)
            return &c;
    return nullptr;
}

std::string trim(const std::string &text)
{
    const char *blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string at_line(int line, const std::string &what)
{
    return "line " + std::to_string(line) + ": " + what;
}

const std::string k_column_list = [] {
    std::string list = param_column_list() + "; for a name or comment: ";
    const size_t count = sizeof k_batch_name_columns / sizeof *k_batch_name_columns;
    for (size_t i = 0; i < count; i++)
        list += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ")
                + k_batch_name_columns[i];
    return list;
}();

// Checks one row's cells (column -> raw value) and appends it.  seen holds
// the targets of the rows before it.
bool add_row(const std::vector<std::pair<const Column *, std::string>> &cells,
             int line, std::set<std::string> &seen,
             std::vector<BatchRow> &rows, std::string &why)
{
    BatchRow row;
    row.number = static_cast<int>(rows.size()) + 1;
    row.line = line;
    std::string mac, device;
    for (const auto &cell : cells) {
        if (cell.first->note)
            continue;
        std::string value = cell.first->trimmed ? trim(cell.second)
                                                : cell.second;
        if (value.empty())
            continue;           // not sent
        if (value.find('\0') != std::string::npos) {
            why = at_line(line, std::string("a NUL byte in ")
                                    + cell.first->name);
            return false;
        }
        // Never sent: a spreadsheet's cell with a line break in it is
        // shown escaped.
        if (cell.first->names_row) {
            row.name = value;
            continue;
        }
        // A line break would end the parameter line on the wire and start
        // another parameter of the sender's choice.
        if (value.find_first_of("\r\n") != std::string::npos) {
            why = at_line(line, std::string("a line break in ")
                                    + cell.first->name);
            return false;
        }
        if (strcmp(cell.first->name, TARGET_MAC_NAME) == 0)
            mac = value;
        else if (strcmp(cell.first->name, TARGET_USB_NAME) == 0)
            device = value;
        else if (!check_batch_value(cell.first->name, value, why)) {
            why = at_line(line, why);
            return false;
        } else {
            row.params[cell.first->param->key] = value;
        }
    }
    if (mac.empty() == device.empty()) {
        why = at_line(line, mac.empty() ? "neither mac nor device given"
                                        : "both mac and device given");
        return false;
    }
    if (!mac.empty()) {
        // Stricter than --mac (no sign, "0x" or text after the address: a
        // file with such a cell is more likely wrong than meant), but the
        // forms of labels and switches are taken too.
        if (!parse_mac_forms(mac.c_str(), row.mac)) {
            why = at_line(line, "invalid MAC address \"" + mac + "\" ("
                                    + MAC_FORMS_EXAMPLES + ")");
            return false;
        }
        row.target = mac_text(row.mac);
    } else {
        row.usb = true;
        row.node = usb_node_path(device.c_str());
        if (row.node.empty()) {
            why = at_line(line, "device \"" + device + "\" names no node");
            return false;
        }
        row.target = row.node;
    }
    if (!seen.insert(row.target).second) {
        why = at_line(line, row.target + " is named by an earlier row too");
        return false;
    }
    rows.push_back(std::move(row));
    return true;
}

// Where the problems of one file are gathered: the first k_problems_listed
// of them, and how many more there were.
struct Problems {
    std::vector<std::string> listed;
    size_t more = 0;

    void add(const std::string &why)
    {
        if (listed.size() < BATCH_PROBLEMS_LISTED)
            listed.push_back(why);
        else
            more++;
    }
    bool any() const { return !listed.empty(); }
};

// ---- CSV ---------------------------------------------------------------

// One record of RFC 4180 text from pos on, fields separated by separator:
// its fields, the line it starts on.  pos and line move past it.  False
// with why on a broken record; pos is then past the line it broke on (or
// at the end of the text), so that the records after it can be read.
bool read_record(const std::string &text, char separator, size_t &pos,
                 int &line, std::vector<std::string> &fields, std::string &why)
{
    fields.assign(1, std::string());
    int start_line = line;
    bool quoted = false;        // inside a quoted field
    bool was_quoted = false;    // the current field was quoted and closed
    auto broken = [&](const char *what) {
        why = at_line(line, what);
        size_t end = text.find('\n', pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        line++;
        return false;
    };
    while (pos < text.size()) {
        char c = text[pos++];
        if (quoted) {
            if (c == '"') {
                if (pos < text.size() && text[pos] == '"') {
                    fields.back() += '"';
                    pos++;
                } else {
                    quoted = false;
                    was_quoted = true;
                }
            } else {
                if (c == '\n')
                    line++;
                fields.back() += c;
            }
            continue;
        }
        if (c == separator) {
            fields.emplace_back();
            was_quoted = false;
        } else if (c == '\n' || (c == '\r' && pos < text.size()
                                 && text[pos] == '\n')) {
            if (c == '\r')
                pos++;
            line++;
            return true;
        } else if (c == '"') {
            if (was_quoted || !fields.back().empty())
                return broken("a quote inside a field that does not"
                              " start with one");
            quoted = true;
        } else if (was_quoted) {
            return broken("text after the closing quote of a field");
        } else {
            fields.back() += c;
        }
    }
    if (quoted) {
        why = at_line(start_line, "a quoted field is never closed");
        return false;
    }
    return true;
}

bool record_is_empty(const std::vector<std::string> &fields)
{
    return fields.size() == 1 && trim(fields[0]).empty();
}

// The separator of the header line from pos on: of comma, semicolon and
// tab the one it holds most often outside quotes (a spreadsheet saving
// CSV in a language that writes decimal commas takes semicolons), a
// comma when it holds none.
char find_separator(const std::string &text, size_t pos)
{
    const char candidates[] = {',', ';', '\t'};
    size_t counts[3] = {0, 0, 0};
    bool quoted = false;
    for (; pos < text.size(); pos++) {
        char c = text[pos];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '\n')
            break;
        else if (!quoted)
            for (int i = 0; i < 3; i++)
                counts[i] += c == candidates[i];
    }
    int best = 0;
    for (int i = 1; i < 3; i++)
        if (counts[i] > counts[best])
            best = i;
    return candidates[best];
}

// The header's columns, nullptr for a name that is no column (a problem,
// and that column's cells are passed over, so that the rows' problems
// are found in the same run).
void read_header(const std::vector<std::string> &fields, int at,
                 std::vector<const Column *> &header, Problems &problems)
{
    const Column *name_column = nullptr;
    for (const std::string &field : fields) {
        std::string name = trim(field);
        const Column *column = find_column(name);
        if (!column) {
            problems.add(at_line(at, "unknown column \"" + name
                                         + "\" (the columns are "
                                         + k_column_list + ")"));
        } else if (std::find(header.begin(), header.end(), column)
                   != header.end()) {
            problems.add(at_line(at, "column \"" + name + "\" twice"));
            column = nullptr;
        } else if (column->names_row && name_column) {
            problems.add(at_line(at, std::string("columns \"") + name_column->name
                                         + "\" and \"" + name
                                         + "\" both name the row: keep one"));
            column = nullptr;
        } else if (column->names_row) {
            name_column = column;
        }
        header.push_back(column);
    }
}

void parse_csv(const std::string &text, std::vector<BatchRow> &rows,
               Problems &problems, batch_format &format)
{
    size_t pos = 0;
    int line = 1;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos = 3;
    std::vector<std::string> fields;
    std::vector<const Column *> header;
    std::string why;
    for (;;) {
        if (pos >= text.size()) {
            problems.add("the file holds no header row");
            return;
        }
        int at = line;
        format.separator = find_separator(text, pos);
        if (!read_record(text, format.separator, pos, line, fields, why)) {
            problems.add(why);
            return;
        }
        if (record_is_empty(fields))
            continue;
        read_header(fields, at, header, problems);
        break;
    }
    // Without a target column no row can be checked: the header's
    // problems say it all.
    bool targets = std::any_of(header.begin(), header.end(), [](const Column *c) {
        return c && !c->param && !c->names_row;
    });
    if (problems.any() && !targets)
        return;
    std::set<std::string> seen;
    while (pos < text.size()) {
        int at = line;
        if (!read_record(text, format.separator, pos, line, fields, why)) {
            problems.add(why);
            continue;
        }
        if (record_is_empty(fields))
            continue;
        if (fields.size() != header.size()) {
            problems.add(at_line(at, std::to_string(fields.size()) + " fields, the"
                                     " header has "
                                     + std::to_string(header.size())));
            continue;
        }
        std::vector<std::pair<const Column *, std::string>> cells;
        for (size_t i = 0; i < fields.size(); i++)
            if (header[i])
                cells.emplace_back(header[i], fields[i]);
        if (!add_row(cells, at, seen, rows, why))
            problems.add(why);
    }
}

// ---- JSON Lines ----------------------------------------------------------

// One line's object into its cells; false with why.
bool read_object(const std::string &object_text, int line,
                 std::vector<std::pair<const Column *, std::string>> &cells,
                 std::string &why)
{
    // The reader keeps the last of two equal keys; a row that names
    // its MAC twice is refused instead, whichever would have won.
    std::string twice;
    std::set<std::string> keys;
    auto check_key = [&keys, &twice](int depth,
                                     nlohmann::json::parse_event_t event,
                                     nlohmann::json &parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key
            && parsed.is_string()
            && !keys.insert(parsed.get<std::string>()).second
            && twice.empty())
            twice = parsed.get<std::string>();
        return true;
    };
    nlohmann::json object = nlohmann::json::parse(object_text, check_key,
                                                  false);
    if (object.is_discarded()) {
        why = at_line(line, "not a JSON value");
        return false;
    }
    if (!twice.empty()) {
        why = at_line(line, "key \"" + twice + "\" twice");
        return false;
    }
    if (!object.is_object()) {
        why = at_line(line, "not a JSON object");
        return false;
    }
    const Column *name_column = nullptr;
    for (auto item = object.begin(); item != object.end(); ++item) {
        const Column *column = find_column(item.key());
        if (!column) {
            why = at_line(line, "unknown key \"" + item.key()
                                    + "\" (the keys are "
                                    + k_column_list + ")");
            return false;
        }
        if (column->names_row && name_column) {
            why = at_line(line, std::string("keys \"") + name_column->name
                                    + "\" and \"" + item.key()
                                    + "\" both name the row: keep one");
            return false;
        }
        if (column->names_row)
            name_column = column;
        if (item.value().is_null())
            continue;
        if (!item.value().is_string()) {
            why = at_line(line, "the value of \"" + item.key()
                                    + "\" is not a string");
            return false;
        }
        cells.emplace_back(column, item.value().get<std::string>());
    }
    return true;
}

void parse_json_lines(const std::string &text, std::vector<BatchRow> &rows,
                      Problems &problems)
{
    std::set<std::string> seen;
    size_t pos = 0;
    int line = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string object_text = text.substr(pos, end - pos);
        pos = end + 1;
        line++;
        if (trim(object_text).empty())
            continue;
        std::vector<std::pair<const Column *, std::string>> cells;
        std::string why;
        if (!read_object(object_text, line, cells, why)
            || !add_row(cells, line, seen, rows, why))
            problems.add(why);
    }
}

} // namespace

bool check_batch_value(const std::string &column, const std::string &value,
                       std::string &why)
{
    const request_param *param = param_of_option(column.c_str());
    return !param || check_param_value(*param, value, &why);
}

const char *batch_column_key(const std::string &column)
{
    const Column *c = find_column(column);
    return c && c->param ? c->param->key : nullptr;
}

bool check_distinct_addresses(const std::vector<BatchRow> &rows,
                              const std::map<std::string, std::string> &defaults,
                              std::string &why)
{
    std::map<std::string, const BatchRow *> holder_of;
    for (const BatchRow &row : rows) {
        // a cell's value, else the default for an empty cell
        std::string ip = static_address_of([&](const char *key) -> const char * {
            auto cell = row.params.find(key);
            if (cell != row.params.end())
                return cell->second.c_str();
            auto fallback = defaults.find(key);
            return fallback != defaults.end() ? fallback->second.c_str() : nullptr;
        });
        if (ip.empty())
            continue;
        auto held = holder_of.emplace(ip, &row);
        if (!held.second) {
            const BatchRow &first = *held.first->second;
            why = at_line(row.line, "ip " + ip + " of " + row.target +
                                        " is given to " + first.target +
                                        " on line " + std::to_string(first.line) +
                                        " too");
            return false;
        }
    }
    return true;
}

bool parse_batch_rows(const std::string &text, std::vector<BatchRow> &rows,
                      batch_problems &found, batch_format *format)
{
    rows.clear();
    found = batch_problems{};
    batch_format read;
    Problems problems;
    try {
        size_t first = text.find_first_not_of(" \t\r\n");
        if (first != std::string::npos && text[first] == '{') {
            read.json_lines = true;
            parse_json_lines(text, rows, problems);
        } else {
            parse_csv(text, rows, problems, read);
        }
    } catch (const std::exception &e) {
        // Only memory can run out here: the JSON reader is asked not to
        // throw on bad text.
        problems.add(e.what());
    }
    if (format)
        *format = read;
    found.listed = std::move(problems.listed);
    found.more = problems.more;
    return found.listed.empty();
}

bool parse_batch_rows(const std::string &text, std::vector<BatchRow> &rows,
                      std::string &why)
{
    batch_problems found;
    if (parse_batch_rows(text, rows, found, nullptr))
        return true;
    why = batch_problems_text(found);
    return false;
}

std::string batch_problems_text(const batch_problems &found)
{
    std::string text;
    for (const std::string &problem : found.listed)
        text += (text.empty() ? "" : "\n") + problem;
    if (found.more)
        text += "\nand " + std::to_string(found.more) + " more problem"
                + (found.more == 1 ? "" : "s");
    return text;
}

const char *batch_separator_name(char separator)
{
    switch (separator) {
    case ';': return "semicolons";
    case '\t': return "tabs";
    default: return "commas";
    }
}
