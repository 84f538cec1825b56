// batch_rows.cpp - reading a --batch file into rows (the manual is
// batch_rows.h).  Both readers only collect cells; one function checks
// and stores a row, so CSV and JSON Lines obey the same rules.

#include "batch/batch_rows.h"

#include <string.h>

#include <exception>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/address_check.h"
#include "core/mac_forms.h"
#include "core/params.h"
#include "core/target.h"

namespace {

// A column: the target's two, then one per request parameter.
struct Column {
    const char *name;
    const request_param *param;     // nullptr for the targets
    bool trimmed;                   // blanks around the value are dropped
};

const std::vector<Column> &columns()
{
    static const std::vector<Column> all = [] {
        std::vector<Column> list = {{TARGET_MAC_NAME, nullptr, true},
                                    {TARGET_USB_NAME, nullptr, true}};
        // The login and the passwords are taken as written.
        for (const request_param &p : k_request_params)
            list.push_back({p.option, &p, p.check != PARAM_TEXT});
        // What a scan with settings writes beside them for people: read,
        // and never sent, so that its file comes back unchanged.
        for (const char *note : {"interface", "type", "error", "message"})
            list.push_back({note, nullptr, true});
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

const std::string k_column_list = param_column_list();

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
        if (!cell.first->param && strcmp(cell.first->name, "mac") != 0 &&
            strcmp(cell.first->name, "device") != 0)
            continue;   // a note
        std::string value = cell.first->trimmed ? trim(cell.second)
                                                : cell.second;
        if (value.empty())
            continue;           // not sent
        if (value.find('\0') != std::string::npos) {
            why = at_line(line, std::string("a NUL byte in ")
                                    + cell.first->name);
            return false;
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
        row.target = device;
    }
    if (!seen.insert(row.target).second) {
        why = at_line(line, row.target + " is named by an earlier row too");
        return false;
    }
    rows.push_back(std::move(row));
    return true;
}

// ---- CSV ---------------------------------------------------------------

// One record of RFC 4180 text from pos on: its fields, the line it starts
// on.  pos and line move past it.  False with why on a broken record.
bool read_record(const std::string &text, size_t &pos, int &line,
                 std::vector<std::string> &fields, std::string &why)
{
    fields.assign(1, std::string());
    int start_line = line;
    bool quoted = false;        // inside a quoted field
    bool was_quoted = false;    // the current field was quoted and closed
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
        if (c == ',') {
            fields.emplace_back();
            was_quoted = false;
        } else if (c == '\n' || (c == '\r' && pos < text.size()
                                 && text[pos] == '\n')) {
            if (c == '\r')
                pos++;
            line++;
            return true;
        } else if (c == '"') {
            if (was_quoted || !fields.back().empty()) {
                why = at_line(line, "a quote inside a field that does not"
                                    " start with one");
                return false;
            }
            quoted = true;
        } else if (was_quoted) {
            why = at_line(line, "text after the closing quote of a field");
            return false;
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

bool parse_csv(const std::string &text, std::vector<BatchRow> &rows,
               std::string &why)
{
    size_t pos = 0;
    int line = 1;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos = 3;
    std::vector<std::string> fields;
    std::vector<const Column *> header;
    while (header.empty()) {
        if (pos >= text.size()) {
            why = "the file holds no header row";
            return false;
        }
        int at = line;
        if (!read_record(text, pos, line, fields, why))
            return false;
        if (record_is_empty(fields))
            continue;
        for (const std::string &field : fields) {
            std::string name = trim(field);
            const Column *column = find_column(name);
            if (!column) {
                why = at_line(at, "unknown column \"" + name
                                      + "\" (the columns are "
                                      + k_column_list + ")");
                return false;
            }
            for (const Column *other : header)
                if (other == column) {
                    why = at_line(at, "column \"" + name + "\" twice");
                    return false;
                }
            header.push_back(column);
        }
    }
    std::set<std::string> seen;
    while (pos < text.size()) {
        int at = line;
        if (!read_record(text, pos, line, fields, why))
            return false;
        if (record_is_empty(fields))
            continue;
        if (fields.size() != header.size()) {
            why = at_line(at, std::to_string(fields.size()) + " fields, the"
                              " header has "
                              + std::to_string(header.size()));
            return false;
        }
        std::vector<std::pair<const Column *, std::string>> cells;
        for (size_t i = 0; i < fields.size(); i++)
            cells.emplace_back(header[i], fields[i]);
        if (!add_row(cells, at, seen, rows, why))
            return false;
    }
    return true;
}

// ---- JSON Lines ----------------------------------------------------------

bool parse_json_lines(const std::string &text, std::vector<BatchRow> &rows,
                      std::string &why)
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
        std::vector<std::pair<const Column *, std::string>> cells;
        for (auto item = object.begin(); item != object.end(); ++item) {
            const Column *column = find_column(item.key());
            if (!column) {
                why = at_line(line, "unknown key \"" + item.key()
                                        + "\" (the keys are "
                                        + k_column_list + ")");
                return false;
            }
            if (item.value().is_null())
                continue;
            if (!item.value().is_string()) {
                why = at_line(line, "the value of \"" + item.key()
                                        + "\" is not a string");
                return false;
            }
            cells.emplace_back(column, item.value().get<std::string>());
        }
        if (!add_row(cells, line, seen, rows, why))
            return false;
    }
    return true;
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
                      std::string &why)
{
    rows.clear();
    try {
        size_t first = text.find_first_not_of(" \t\r\n");
        if (first != std::string::npos && text[first] == '{')
            return parse_json_lines(text, rows, why);
        return parse_csv(text, rows, why);
    } catch (const std::exception &e) {
        // Only memory can run out here: the JSON reader is asked not to
        // throw on bad text.
        why = e.what();
        return false;
    }
}
