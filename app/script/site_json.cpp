// site_json.cpp - what the site's commands write for scripts: the watch's
// events and its summary, and the plan rows of a scan with settings or of
// addresses from a range, as JSON Lines, CSV and text (script.h).
//
// A plan row's JSON object and CSV record have the batch file's own
// columns, so that --batch reads either back as it is.
#include <net/if.h>
#include <arpa/inet.h>

#include "core/printable.h"
#include "script/script.h"

namespace {

// Turns watch events, watch totals, plan rows and range results into values or lines that the
// caller writes out; nothing here prints or keeps state. The three plan row writers share one
// column table and one lookup, so their value columns keep the same order. They differ in how they
// show a value that is absent: null in JSON, an empty field in CSV, a placeholder in text.
const char *const k_event_words[] = {"appeared", "changed", "gone"};

// A plan row's value columns, in file order: the option name and the
// request key.
const char *const k_value_columns[][2] = {
    {"ipacp", "ipacp"}, {"ip", "ip"}, {"netmask", "nm"}, {"gateway", "gw"}};

// RFC 4180: a field with a comma, a quote, a line break or blanks at its
// ends goes in quotes, its quotes doubled.
std::string csv_field(const std::string &text)
{
    bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                 (!text.empty() && (text.front() == ' ' || text.back() == ' ' ||
                                    text.front() == '\t' || text.back() == '\t'));
    if (!quote)
        return text;
    // For example, a,"b" comes out as "a,""b""": one quote opens, each inner quote gets a second,
    // one closes.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + '"';
}

// Null means the row has no such key, and an empty optional means the key is there without a
// value; callers test both with v && *v. The pointer leads into row.values, so it must not outlive
// the row.
const std::optional<std::string> *value_of(const plan_row &row, const char *key)
{
    auto it = row.values.find(key);
    return it == row.values.end() ? nullptr : &it->second;
}

}  // namespace

const char *watch_event_word(int kind)
{
    // The kind is the index into the word table, so the table's order must follow the event kinds.
    // A kind outside 0 to 2 gives an empty word instead of a read past the end.
    return kind >= 0 && kind <= 2 ? k_event_words[kind] : "";
}

qd_json watch_event_json(const watch_event &event, const std::string &time,
                         const SetupTarget *target, const SetupTarget *before)
{
    qd_json o;
    o["event"] = watch_event_word(event.kind);
    o["time"] = time;
    qd_setup_arrival from{};
    from.ifindex = event.device.ifindex;
    from.sender = event.device.source;
    // The arrival is passed for network devices only; for other kinds scan_json_of gets null.
    const qd_json fields =
        scan_json_of(target, event.device.type, event.device.code,
                     event.device.kind == WATCH_KIND_NETWORK ? &from : nullptr);
    // The scan fields go in beside the event's own, at the same level; one with the name "event"
    // or "time" would replace the value set above.
    for (const auto &item : fields.items())
        o[item.key()] = item.value();
    // Only a changed event reads event.before and the before target.
    if (event.kind == WATCH_CHANGED) {
        qd_json what = qd_json::array();
        // The bits are tested independently, so one event can name several changes.
        if (event.changed & WATCH_CHANGED_ADDRESS)
            what.push_back("address");
        if (event.changed & WATCH_CHANGED_CARD)
            what.push_back("interface");
        if (event.changed & WATCH_CHANGED_TYPE)
            what.push_back("type");
        o["changed"] = what;
        qd_setup_arrival was{};
        was.ifindex = event.before.ifindex;
        was.sender = event.before.source;
        qd_json b = scan_json_of(before, event.before.type, event.before.code,
                                 event.before.kind == WATCH_KIND_NETWORK ? &was
                                                                         : nullptr);
        qd_json kept;
        // Only these three fields of the old state are carried over; one that scan_json_of left
        // out stays out here too.
        for (const char *key : {"interface", "address", "type"})
            if (b.contains(key))
                kept[key] = b[key];
        o["before"] = kept;
    }
    return o;
}

qd_json watch_summary_json(const watch_summary &s)
{
    qd_json o;
    o["seconds"] = s.seconds;
    o["rounds"] = s.rounds;
    o["appeared"] = s.appeared;
    o["changed"] = s.changed;
    o["gone"] = s.gone;
    o["devices"] = s.devices;
    o["sent"] = s.sent;
    o["unlisted"] = s.unlisted;
    if (s.signal)
        o["signal"] = s.signal;
    // The outer object's single "summary" key tells this line from an event line, which has
    // "event" at its top level.
    return qd_json{{"summary", o}};
}

qd_json plan_row_json(const plan_row &row)
{
    qd_json o;
    // A row is named by one target only, and the device path wins when both are set.
    if (!row.device.empty())
        o["device"] = row.device;
    else
        o["mac"] = row.mac;
    o["interface"] = row.interface.empty() ? qd_json(nullptr) : qd_json(row.interface);
    o["type"] = row.type.empty() ? qd_json(nullptr) : qd_json(row.type);
    for (const auto &column : k_value_columns) {
        const std::optional<std::string> *v = value_of(row, column[1]);
        // A value that is set but empty stays "" here, apart from null. The table supplies both
        // names: the value under "nm" is written as "netmask".
        o[column[0]] = v && *v ? qd_json(**v) : qd_json(nullptr);
    }
    if (!row.error.empty()) {
        o["error"] = row.error;
        o["message"] = row.message;
    }
    return o;
}

std::string plan_csv_header(void)
{
    // These ten names must keep the order in which plan_csv_line writes its fields, the middle
    // four that of k_value_columns.
    return "mac,device,interface,type,ipacp,ip,netmask,gateway,error,message\n";
}

std::string plan_csv_line(const plan_row &row)
{
    std::string line = csv_field(row.mac) + ',' + csv_field(row.device) + ',' +
                       csv_field(row.interface) + ',' + csv_field(row.type);
    for (const auto &column : k_value_columns) {
        const std::optional<std::string> *v = value_of(row, column[1]);
        // An absent value and an empty one both become an empty field, so that later columns do
        // not shift.
        line += ',' + csv_field(v && *v ? **v : std::string());
    }
    line += ',' + csv_field(row.error) + ',' + csv_field(row.message) + '\n';
    return line;
}

std::string plan_text_line(const plan_row &row)
{
    auto field = [](const std::string &text) {
        return text.empty() ? std::string("-") : printable_text(text);
    };
    std::string line = row.device.empty() ? row.mac : "USB: " + printable_text(row.device);
    line += '\t' + field(row.interface);
    // A failed row ends here with three columns: target, interface, then "error: message" in place
    // of the type and values.
    if (!row.error.empty())
        return line + '\t' + printable_text(row.error + ": " + row.message) + '\n';
    line += '\t' + field(row.type);
    for (const auto &column : k_value_columns) {
        const std::optional<std::string> *v = value_of(row, column[1]);
        // An absent value shows as <not set>, while one set to an empty string shows as "-".
        line += '\t' + (v && *v ? field(**v) : std::string("<not set>"));
    }
    return line + '\n';
}

qd_json range_exhausted_json(const std::string &message, size_t free_count,
                             size_t devices)
{
    qd_json o = error_json("range_exhausted", message);
    o["free"] = free_count;
    o["devices"] = devices;
    return o;
}

qd_json range_skip_json(const std::string &address, const std::string &why,
                        const std::string &holder, const std::string &card)
{
    qd_json o;
    o["skipped"] = address;
    o["why"] = why;
    // The card is written only along with a holder; without one it is ignored.
    if (!holder.empty()) {
        o["holder"] = holder;
        o["interface"] = card;
    }
    return o;
}
