// devsim.cpp - simulated setup devices: spec parsing, request handling,
// answer datagrams.  The manual is devsim.h; the behaviour seen from the
// tool's side is described in device-sim.md.
#include "devsim.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "qd_setup_proto.h"
#include "tool_util.h"

namespace {

using qdtool::parse_number;
using qdtool::split;

// The values a device stores and reports, in the order answers carry them.
enum Value { V_BN, V_SU, V_SUPW, V_IPACP, V_IP, V_NM, V_GW, V_COUNT };
// Indexed by Value, so a change in the enum needs the same change here. The same strings serve as
// spec keys, as parameter names looked up in requests and as parameter names in answers.
const char *const value_keys[V_COUNT] = {"bn", "su", "supw", "ipacp",
                                         "ip", "nm", "gw"};
// What a query answer reports.
const Value k_reported[] = {V_IPACP, V_IP, V_NM, V_GW, V_BN};

// value and set go together: when set is false the device has no such value, which is how the code
// tells "absent" from text. mac_text is derived from mac once, at the end of qd_devsim_add.
struct Device {
    uint8_t mac[6];
    char mac_text[18];
    std::string value[V_COUNT];
    bool set[V_COUNT];
    // Hides a value from answers only; requests still use it and qd_devsim_value still returns it.
    // "omit=gw" sets bit 6, the position of V_GW.
    unsigned omit;              // bit per Value
    unsigned keep;              // bit per Value: a setup leaves it as it is
    qd_devsim_faults faults;
};

// "mac" and "supwnew" are not in the table and give -1, so callers that accept them test for them
// separately.
int value_index(const char *key)
{
    for (int i = 0; i < V_COUNT; i++)
        if (strcmp(key, value_keys[i]) == 0)
            return i;
    return -1;
}

void set_err(char *err, size_t size, const std::string &text)
{
    if (err && size)
        snprintf(err, size, "%s", text.c_str());
}

// Applies one spec item to d; false with a message on error.
bool apply_item(Device &d, const std::string &item, std::string &why)
{
    // Only the first '=' separates, so a value may contain further ones. Without any '=' the key
    // is the whole item, and has_value keeps "gw=" (empty value) apart from "gw" (a flag).
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    bool has_value = eq != std::string::npos;
    std::string value = has_value ? item.substr(eq + 1) : std::string();
    qd_devsim_faults &f = d.faults;
    unsigned long n;

    // Pairs a flag's name with the member it switches on, so a new on/off fault needs only a field
    // and a row here.
    static const struct {
        const char *name;
        int qd_devsim_faults::*field;
    } flags[] = {
        {"silent", &qd_devsim_faults::silent},
        {"twice", &qd_devsim_faults::twice},
        {"foreignseq", &qd_devsim_faults::foreignseq},
        {"malformed", &qd_devsim_faults::malformed},
        {"nonul", &qd_devsim_faults::nonul},
        {"eacces", &qd_devsim_faults::eacces},
        {"inqshort", &qd_devsim_faults::inqshort},
        {"ioerr", &qd_devsim_faults::ioerr},
    };
    for (const auto &flag : flags) {
        if (key == flag.name) {
            // "twice=0" is refused rather than taken as on or off.
            if (has_value) {
                why = "flag '" + key + "' takes no value";
                return false;
            }
            f.*flag.field = 1;
            return true;
        }
    }
    // The items below need a value, so a bare "mac" also ends here as an unknown flag.
    if (!has_value) {
        why = "unknown flag '" + key + "'";
        return false;
    }

    if (key == "mac") {
        // A failed parse may leave d.mac half overwritten; that does not matter because
        // qd_devsim_add drops d on error.
        if (qd_devsim_parse_mac(value.c_str(), d.mac) != 0) {
            why = "bad MAC address '" + value + "'";
            return false;
        }
        return true;
    }
    int v = value_index(key.c_str());
    if (v >= 0) {
        // An empty value removes the default: after "su=" the device has no login, and same() then
        // accepts only requests that carry none. A repeated key replaces the earlier value.
        d.value[v] = value;
        d.set[v] = !value.empty();
        return true;
    }
    if (key == "delay") {
        if (!parse_number(value, 3600000, &n)) {
            why = "bad delay '" + value + "'";
            return false;
        }
        f.delay_ms = static_cast<uint32_t>(n);
    } else if (key == "version") {
        if (!parse_number(value, 255, &n)) {
            why = "bad version '" + value + "'";
            return false;
        }
        f.version = static_cast<int>(n);
    } else if (key == "code") {
        if (!parse_number(value, 255, &n)) {
            why = "bad code '" + value + "'";
            return false;
        }
        f.code = static_cast<int>(n);
    } else if (key == "ignore") {
        for (const std::string &c : split(value, ':')) {
            if (!parse_number(c, 255, &n)) {
                why = "bad code '" + c + "' in ignore";
                return false;
            }
            // One bit per code, which is why codes stop at 255: 255 / 8 is 31, the last byte of
            // ignore. Code 10 sets bit 2 of byte 1. Repeated ignore items add up, and answer()
            // reads the bits the same way.
            f.ignore[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
        }
    } else if (key == "omit") {
        for (const std::string &k : split(value, ':')) {
            int i = value_index(k.c_str());
            if (i < 0) {
                why = "cannot omit '" + k + "'";
                return false;
            }
            d.omit |= 1u << i;
        }
    } else if (key == "keep") {
        for (const std::string &k : split(value, ':')) {
            int i = value_index(k.c_str());
            if (i < 0) {
                why = "cannot keep '" + k + "'";
                return false;
            }
            d.keep |= 1u << i;
        }
    } else if (key == "model") {
        // Sixteen characters and the NUL fill model exactly, so the copy below never cuts the
        // text.
        if (value.size() > 16) {
            why = "model longer than 16 characters";
            return false;
        }
        snprintf(f.model, sizeof f.model, "%s", value.c_str());
    } else {
        why = "unknown key '" + key + "'";
        return false;
    }
    return true;
}

bool all_ff(const uint8_t mac[6])
{
    for (int i = 0; i < 6; i++)
        if (mac[i] != 0xff)
            return false;
    return true;
}

// Equal when both are absent or both hold the same text.
bool same(const char *given, const Device &d, Value v)
{
    // A device without the value refuses a request that supplies one, so a surplus login fails
    // just like a missing one.
    if (!d.set[v])
        return given == nullptr;
    // The null test must come first, because comparing a std::string with a null pointer is
    // undefined.
    return given && d.value[v] == given;
}

bool is_ipv4(const char *text)
{
    // inet_pton takes only full dotted-quad text, so short forms such as "10.1" are refused.
    struct in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

// Answer code of a request for d, applying a setup to d when it is valid.
uint8_t run_request(Device &d, const SetupMessage *req)
{
    // The order of the checks decides the code: discovery needs no credentials, and an unknown
    // code is reported as such even when the credentials are wrong.
    if (req->code == QD_SETUP_REQ_DISCOVER)
        return QD_SETUP_RSP_OK;
    if (req->code != QD_SETUP_REQ_QUERY && req->code != QD_SETUP_REQ_SETUP)
        return QD_SETUP_RSP_UNKNOWN;
    if (!same(qd_setup_proto_req_get(req, "su"), d, V_SU)
        || !same(qd_setup_proto_req_get(req, "supw"), d, V_SUPW))
        return QD_SETUP_RSP_AUTH;
    if (req->code == QD_SETUP_REQ_QUERY)
        return QD_SETUP_RSP_OK;

    // The parameters are checked before the first one is stored, so a refused setup leaves the
    // device as it was. An absent parameter is null and passes, which lets a setup change a single
    // value.
    const char *ipacp = qd_setup_proto_req_get(req, "ipacp");
    if (ipacp && strcmp(ipacp, "none") != 0 && strcmp(ipacp, "dhcp") != 0
        && strcmp(ipacp, "bootp") != 0)
        return QD_SETUP_RSP_PARAM;
    static const Value addresses[] = {V_IP, V_NM, V_GW};
    for (Value v : addresses) {
        const char *a = qd_setup_proto_req_get(req, value_keys[v]);
        if (a && !is_ipv4(a))
            return QD_SETUP_RSP_PARAM;
    }
    // Valid: apply all at once.
    static const Value settable[] = {V_IPACP, V_IP, V_NM, V_GW};
    for (Value v : settable) {
        const char *a = qd_setup_proto_req_get(req, value_keys[v]);
        // A kept value is skipped without an error. With "keep=ip", a setup of ip and gw changes
        // gw only, returns OK, and the answer then shows the old ip.
        if (a && !(d.keep & (1u << v))) {
            d.value[v] = a;
            d.set[v] = true;
        }
    }
    // The new password has a key of its own because "supw" carries the current one, compared
    // above. It counts from the next request on.
    const char *pw = qd_setup_proto_req_get(req, "supwnew");
    if (pw && !(d.keep & (1u << V_SUPW))) {
        d.value[V_SUPW] = pw;
        d.set[V_SUPW] = true;
    }
    return QD_SETUP_RSP_OK;
}

// Messages come from the library, so they must go back through its own free function and not
// through delete.
struct MessageFree {
    void operator()(SetupMessage *m) const { qd_setup_proto_req_free(m); }
};
using Message = std::unique_ptr<SetupMessage, MessageFree>;

// Decodes a received datagram into a request.  The library writes into
// the bytes it decodes, so it gets a copy; and the copy always has storage,
// because a NULL datagram would ask for a new empty request rather than a
// decode (an empty datagram would pass for a query to everybody).
Message decode_request(const uint8_t *datagram, size_t length,
                       std::vector<uint8_t> &copy)
{
    // The buffer belongs to the caller, and both callers declare it before their Message, so it
    // outlives the decoded request.
    copy.assign(datagram, datagram + length);
    copy.push_back(0);
    return Message(qd_setup_proto_req_create(nullptr, copy.data(), length,
                                             nullptr, 0));
}

// Encodes an answer of d into buf; the length, or -1.
int encode_answer(const Device &d, uint8_t code, uint32_t seq,
                  bool with_values, uint8_t *buf)
{
    Message m(qd_setup_proto_req_create(nullptr, nullptr, 0, nullptr, 0));
    if (!m)
        return -1;
    memcpy(m->mac, d.mac, 6);
    m->code = code;
    m->seq = seq;
    if (with_values) {
        for (Value v : k_reported) {
            // A value that is not set is left out altogether, not sent as an empty one.
            if (d.set[v] && !(d.omit & (1u << v))
                && qd_setup_proto_rsp_set(m.get(), value_keys[v],
                                          d.value[v].c_str()) != 0)
                return -1;
        }
    }
    // The encoder is given no size, so buf must have room for QD_SETUP_DATAGRAM_MAX bytes, as the
    // one in answer() has.
    return qd_setup_proto_rsp_encode(m.get(), buf);
}

// Applies the faults that alter bytes, editing buf in place, then emits. The foreign answer passes
// through here too, so it gets the same damage and delay as the real one.
void emit_one(size_t index, const Device &d, uint8_t *buf, int len,
              const char *kind, uint8_t code, uint32_t seq,
              qd_devsim_emit_fn emit, void *context)
{
    const qd_devsim_faults &f = d.faults;
    if (f.version >= 0)
        buf[4] = static_cast<uint8_t>(f.version);
    if (f.malformed) {
        buf[3] = 'X';
        kind = "malformed";
    }
    // An answer that is header only is left whole, since its last byte belongs to the header and
    // not to a payload.
    if (f.nonul && len > QD_SETUP_HEADER_LEN)
        len--;
    qd_devsim_answer a;
    a.device = index;
    a.bytes = buf;
    a.length = static_cast<size_t>(len);
    a.delay_ms = f.delay_ms;
    a.kind = kind;
    a.code = code;
    a.seq = seq;
    // Both copies share one buffer and one delay. The buffer lives on the stack of answer(), so a
    // callback that sends later has to copy the bytes.
    for (int i = f.twice ? 2 : 1; i > 0; i--)
        emit(context, &a);
}

void answer(size_t index, Device &d, const SetupMessage *req,
            qd_devsim_emit_fn emit, void *context)
{
    const qd_devsim_faults &f = d.faults;
    // Tested before run_request, so a setup the device does not answer is not applied either.
    // qd_devsim_handle still counts the device.
    if (f.silent || (f.ignore[req->code / 8] & (1u << (req->code % 8))))
        return;
    uint8_t buf[QD_SETUP_DATAGRAM_MAX];
    // Goes out ahead of the real answer and before the request runs. For a request with seq 7 the
    // caller first gets seq 8, then 7.
    if (f.foreignseq) {
        int len = encode_answer(d, QD_SETUP_RSP_UNKNOWN, req->seq + 1, false,
                                buf);
        if (len > 0)
            emit_one(index, d, buf, len, "foreign", QD_SETUP_RSP_UNKNOWN,
                     req->seq + 1, emit, context);
    }
    uint8_t code;
    // A forced code bypasses run_request: credentials are not compared and a setup changes
    // nothing. The f.code test below keeps parameters out even when the forced code is the success
    // code.
    if (f.code >= 0)
        code = static_cast<uint8_t>(f.code);
    else
        code = run_request(d, req);
    // Successful answers carry the configuration; errors carry nothing.
    int len = encode_answer(d, code, req->seq, code == QD_SETUP_RSP_OK
                                                   && f.code < 0, buf);
    // The encoding follows run_request, so the answer to a setup shows the values after the
    // change. If encoding fails nothing is emitted, but the setup stays applied.
    if (len > 0)
        emit_one(index, d, buf, len, "answer", code, req->seq, emit,
                 context);
}

// Space and ']' separate and end the list in qd_devsim_describe, and '\' starts an escape, so they
// are escaped to keep the text unambiguous: "a b" becomes "a\x20b".
void append_escaped(std::string &out, const uint8_t *p, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        if (c <= 0x20 || c >= 0x7f || c == ']' || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// A MAC as one number: the key of the table that finds a request's
// devices.
uint64_t mac_key(const uint8_t mac[6])
{
    uint64_t key = 0;
    // The first byte ends up highest: fe:00:00:42:00:01 becomes 0xfe0000420001.
    for (int i = 0; i < 6; i++)
        key = key << 8 | mac[i];
    return key;
}

} // namespace

// by_mac holds positions in devices. They stay right because devices are only appended, never
// removed or reordered, and a device's MAC does not change once it is added.
struct qd_devsim {
    std::vector<Device> devices;
    // The devices of each MAC, in the order they were added: a request
    // for one MAC costs the same with ten devices or a /16 of them.
    // Several devices may share a MAC (a copied board, a test's twin).
    std::unordered_map<uint64_t, std::vector<uint32_t>> by_mac;
    unsigned first = 1;         // number of the first device
};

extern "C" {

qd_devsim *qd_devsim_create(void)
{
    return new (std::nothrow) qd_devsim;
}

void qd_devsim_destroy(qd_devsim *sim)
{
    delete sim;
}

int qd_devsim_add(qd_devsim *sim, const char *spec, char *err, size_t size)
{
    if (!sim) {
        set_err(err, size, "no device set");
        return -1;
    }
    // The callers may be C code, so running out of memory is turned into a return value here
    // instead of leaving as an exception.
    try {
        Device d{};
        unsigned k = (unsigned)sim->devices.size() + sim->first;
        uint8_t hh = (uint8_t)(k >> 8), ll = (uint8_t)k;
        // In the Kestrel range of the device information window, so that
        // its table gives the default password of a simulated device.
        const uint8_t mac[6] = {0xfe, 0x00, 0x00, 0x42, hh, ll};
        memcpy(d.mac, mac, 6);
        char ip[16];
        snprintf(ip, sizeof ip, "10.1.%u.%u", hh, ll);
        // A Kestrel as it leaves the factory: the login and the default
        // password that the tool's device information window documents
        // for that family ("super", "tovu").
        const char *defaults[V_COUNT] = {"Kestrel", "super", "tovu", "none",
                                         ip, "255.255.0.0", "10.1.0.254"};
        // The defaults stand in the order of Value, as value_keys does.
        for (int i = 0; i < V_COUNT; i++) {
            d.value[i] = defaults[i];
            d.set[i] = true;
        }
        // Device d{} has zeroed the faults, but for these two zero is a real setting that would be
        // forced on answers; -1 means off.
        d.faults.version = -1;
        d.faults.code = -1;
        snprintf(d.faults.model, sizeof d.faults.model, "Virtual Disc");
        if (spec && *spec) {
            for (const std::string &item : split(spec, ',')) {
                // Lets a spec have doubled or trailing commas.
                if (item.empty())
                    continue;
                std::string why;
                // d is still a local here, so a bad item leaves the set untouched.
                if (!apply_item(d, item, why)) {
                    set_err(err, size, why);
                    return -1;
                }
            }
        }
        // Formatted after the spec is applied, so that a "mac=" item shows in the text.
        snprintf(d.mac_text, sizeof d.mac_text,
                 "%02x:%02x:%02x:%02x:%02x:%02x", d.mac[0], d.mac[1],
                 d.mac[2], d.mac[3], d.mac[4], d.mac[5]);
        auto index = static_cast<uint32_t>(sim->devices.size());
        // The table entry is made first and the device second. Should the second step fail, the
        // entry is taken back, or it would point past the end of devices.
        std::vector<uint32_t> &same = sim->by_mac[mac_key(d.mac)];
        same.push_back(index);
        try {
            sim->devices.push_back(std::move(d));
        } catch (const std::bad_alloc &) {
            same.pop_back();
            throw;
        }
        return static_cast<int>(index);
    } catch (const std::bad_alloc &) {
        set_err(err, size, "out of memory");
        return -1;
    }
}

void qd_devsim_set_first(qd_devsim *sim, unsigned first)
{
    // A device's number is first plus its index: with first at 100, the device at index 3 is
    // number 103.
    if (sim && first > 0)
        sim->first = first;
}

size_t qd_devsim_count(const qd_devsim *sim)
{
    return sim ? sim->devices.size() : 0;
}

const uint8_t *qd_devsim_mac(const qd_devsim *sim, size_t index)
{
    if (!sim || index >= sim->devices.size())
        return nullptr;
    // Points into the devices vector, which qd_devsim_add may move when it grows.
    return sim->devices[index].mac;
}

const qd_devsim_faults *qd_devsim_faults_of(const qd_devsim *sim,
                                            size_t index)
{
    if (!sim || index >= sim->devices.size())
        return nullptr;
    return &sim->devices[index].faults;
}

const char *qd_devsim_value(const qd_devsim *sim, size_t index,
                            const char *key)
{
    if (!sim || !key || index >= sim->devices.size())
        return nullptr;
    const Device &d = sim->devices[index];
    // The MAC is not a Value, so it is served from its own text.
    if (strcmp(key, "mac") == 0)
        return d.mac_text;
    int v = value_index(key);
    if (v < 0 || !d.set[v])
        return nullptr;
    return d.value[v].c_str();
}

int qd_devsim_handle(qd_devsim *sim, const uint8_t *datagram, size_t length,
                     int usb, qd_devsim_emit_fn emit, void *context)
{
    if (!sim || !datagram)
        return -1;
    std::vector<uint8_t> copy;
    Message req = decode_request(datagram, length, copy);
    if (!req)
        return -1;
    bool broadcast = all_ff(req->mac);
    // Over UDP only a discovery sent to ff:ff:ff:ff:ff:ff reaches the whole set. Another broadcast
    // falls through to the lookup below, which finds only devices whose own MAC is that address.
    bool everyone = broadcast && (req->code == QD_SETUP_REQ_DISCOVER || usb);
    int taken = 0;
    if (everyone) {
        for (size_t i = 0; i < sim->devices.size(); i++, taken++)
            answer(i, sim->devices[i], req.get(), emit, context);
        return taken;
    }
    auto found = sim->by_mac.find(mac_key(req->mac));
    if (found == sim->by_mac.end())
        return 0;
    // emit runs inside this loop and must not add devices to the set: the loop and answer() hold
    // references into its containers.
    for (uint32_t i : found->second) {
        answer(i, sim->devices[i], req.get(), emit, context);
        taken++;
    }
    return taken;
}

size_t qd_devsim_describe(const uint8_t *datagram, size_t length, char *out,
                          size_t size)
{
    static const char hex[] = "0123456789abcdef";
    std::string text;
    char head[128];
    std::vector<uint8_t> copy;
    Message m;
    // A null datagram leaves m empty and is described as bad, with no hex digits.
    if (datagram)
        m = decode_request(datagram, length, copy);
    if (!m) {
        snprintf(head, sizeof head, "len=%zu bad", length);
        text = head;
    } else {
        // The version is read from the raw bytes, the other header fields from the decoded
        // message.
        snprintf(head, sizeof head,
                 "len=%zu ver=%u mac=%02x:%02x:%02x:%02x:%02x:%02x code=%u "
                 "seq=%u params=[",
                 length, datagram[4], m->mac[0], m->mac[1], m->mac[2],
                 m->mac[3], m->mac[4], m->mac[5], m->code, m->seq);
        text = head;
        // The payload lines as they were sent, up to the first NUL.
        const uint8_t *p = datagram + QD_SETUP_HEADER_LEN;
        const uint8_t *end = datagram + length;
        const uint8_t *nul =
            static_cast<const uint8_t *>(memchr(p, 0, end - p));
        if (nul)
            end = nul;
        bool first = true;
        // Empty lines are dropped and a last line without a newline still counts: "su=x\n\nbn=y"
        // is shown as "su=x bn=y".
        while (p < end) {
            const uint8_t *nl =
                static_cast<const uint8_t *>(memchr(p, '\n', end - p));
            const uint8_t *stop = nl ? nl : end;
            if (stop > p) {
                if (!first)
                    text += ' ';
                append_escaped(text, p, stop - p);
                first = false;
            }
            p = nl ? nl + 1 : end;
        }
        text += ']';
    }
    text += " hex=";
    // Covers the whole datagram, including bytes after the NUL that the params list leaves out.
    for (size_t i = 0; datagram && i < length; i++) {
        text += hex[datagram[i] >> 4];
        text += hex[datagram[i] & 15];
    }
    if (out && size)
        snprintf(out, size, "%s", text.c_str());
    // The count excludes the NUL, so a buffer for the full text needs one byte more. A null out
    // can be used to measure.
    return text.size();
}

int qd_devsim_parse_mac(const char *text, uint8_t mac[6])
{
    if (!text)
        return -1;
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        unsigned v = 0;
        int digits = 0;
        // Takes one or two digits per group: "4f" gives 4 * 16 + 15 = 79, and "a" alone gives 10.
        // The NUL is no digit, so the loop never runs past the end of the text.
        for (; digits < 2; digits++, p++) {
            char c = *p;
            if (c >= '0' && c <= '9')
                v = v * 16 + static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v = v * 16 + static_cast<unsigned>(c - 'A' + 10);
            else
                break;
        }
        if (digits == 0)
            return -1;
        mac[i] = static_cast<uint8_t>(v);
        if (i < 5) {
            // Each separator is checked alone, so ':' and '-' may be mixed.
            if (*p != ':' && *p != '-')
                return -1;
            p++;
        }
    }
    // Text left after the sixth group makes the address invalid, although mac has been written by
    // then.
    return *p ? -1 : 0;
}

} // extern "C"
