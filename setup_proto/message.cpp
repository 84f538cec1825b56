// message.cpp - SetupMessage records and their datagram form.
//
// Requests and responses are the same record; the two sets of accessors
// differ only in how the record comes to be.  The datagram is a fixed
// 16-byte header followed by the parameter text of the base library, so
// encoding and decoding are a header copy plus one call into the base
// library each way.

#include "qd_setup_proto.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint8_t k_magic[4] = {'Q', 'U', 'M', 'O'};
enum {
    OFF_MAGIC = QD_SETUP_OFF_MAGIC,
    OFF_VERSION = QD_SETUP_OFF_VERSION,
    OFF_MAC = QD_SETUP_OFF_MAC,
    OFF_CODE = QD_SETUP_OFF_CODE,
    OFF_SEQ = QD_SETUP_OFF_SEQ
};

// The header checks shared by both decoders: long enough, our magic, a
// version we read.
bool header_valid(const uint8_t *datagram, size_t length)
{
    return length >= QD_SETUP_HEADER_LEN &&
           memcmp(datagram + OFF_MAGIC, k_magic, sizeof k_magic) == 0 &&
           datagram[OFF_VERSION] <= QD_SETUP_VERSION;
}

// A request on the receiving side counts only when it names this
// interface's MAC address, or everybody in a discovery.
bool addressed_to(const char *ifname, const uint8_t *datagram)
{
    uint8_t own[6];
    if (qd_if_get_mac(ifname, own) != 0)
        return false;
    const uint8_t *mac = datagram + OFF_MAC;
    if (memcmp(mac, own, sizeof own) == 0)
        return true;
    return memcmp(mac, qd_setup_proto_everyone, sizeof qd_setup_proto_everyone) == 0 &&
           datagram[OFF_CODE] == QD_SETUP_REQ_DISCOVER;
}

// The text of the datagram has no escaping: a line feed or carriage
// return in a key or value would end its line there and begin another
// parameter, one the caller never set.  The key of the first entry that
// holds one, or nullptr.
const char *one_line_text(SetupMessage *message)
{
    qd_hash *table = message->params.table;
    qd_hash_cursor cursor;
    const char *key = nullptr;
    void *value = nullptr;
    for (qd_hash_cursor_first_pair(table, &cursor, &key, &value); key;
         qd_hash_cursor_next_pair(table, &cursor, &key, &value)) {
        if (strpbrk(key, "\r\n") ||
            (value && strpbrk(static_cast<const char *>(value), "\r\n")))
            return key;
    }
    return nullptr;
}

SetupMessage *message_new(const uint8_t *caller_addr, int32_t caller_tag)
{
    SetupMessage *message =
        static_cast<SetupMessage *>(calloc(1, sizeof *message));
    if (!message)
        return nullptr;
    message->caller_tag = caller_tag;
    if (caller_addr)
        memcpy(message->caller_addr, caller_addr, sizeof message->caller_addr);
    memcpy(message->mac, qd_setup_proto_everyone, sizeof message->mac);
    if (!qd_notify_hash_init(&message->params, 20)) {
        free(message);
        return nullptr;
    }
    return message;
}

void message_free(SetupMessage *message)
{
    if (!message)
        return;
    qd_notify_hash_release(&message->params);
    free(message);
}

// Fills a fresh message from a datagram whose header has been checked.
// The payload is parsed in place; its last byte becomes the terminator.
SetupMessage *message_decode(uint8_t *datagram, size_t length,
                             const uint8_t *caller_addr, int32_t caller_tag)
{
    SetupMessage *message = message_new(caller_addr, caller_tag);
    if (!message)
        return nullptr;
    memcpy(message->mac, datagram + OFF_MAC, sizeof message->mac);
    message->code = datagram[OFF_CODE];
    message->seq = static_cast<uint32_t>(datagram[OFF_SEQ]) << 24 |
                   static_cast<uint32_t>(datagram[OFF_SEQ + 1]) << 16 |
                   static_cast<uint32_t>(datagram[OFF_SEQ + 2]) << 8 |
                   static_cast<uint32_t>(datagram[OFF_SEQ + 3]);
    // A bare header carries no text; handing the parser a length of 0
    // would make it look for a terminator beyond the datagram.
    size_t payload = length - QD_SETUP_HEADER_LEN;
    if (payload > 0 &&
        qd_notify_hash_deserialize(
            &message->params,
            reinterpret_cast<char *>(datagram + QD_SETUP_HEADER_LEN),
            payload) != 0) {
        message_free(message);
        return nullptr;
    }
    return message;
}

const char *message_get(const SetupMessage *message, const char *key)
{
    if (!message || !key)
        return nullptr;
    // Looking up does not move the table's cursor; the record is only
    // non-const because the base API takes it that way.
    return qd_notify_hash_get(const_cast<qd_notify_hash *>(&message->params),
                              key);
}

int message_set(SetupMessage *message, const char *key, const char *value)
{
    if (!message || !key || !value)
        return -1;
    const char *old = qd_notify_hash_get(&message->params, key);
    if (old && strcmp(old, value) == 0)
        return 0;
    return qd_notify_hash_set(&message->params, key, value) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

SetupMessage *qd_setup_proto_req_create(const char *ifname, void *datagram,
                                        size_t length,
                                        const uint8_t *caller_addr,
                                        int32_t caller_tag)
{
    if (!datagram)
        return message_new(caller_addr, caller_tag);
    uint8_t *bytes = static_cast<uint8_t *>(datagram);
    if (!header_valid(bytes, length))
        return nullptr;
    if (ifname && !addressed_to(ifname, bytes))
        return nullptr;
    return message_decode(bytes, length, caller_addr, caller_tag);
}

SetupMessage *qd_setup_proto_rsp_parse(void *datagram, size_t length)
{
    if (!datagram)
        return nullptr;
    uint8_t *bytes = static_cast<uint8_t *>(datagram);
    if (!header_valid(bytes, length))
        return nullptr;
    return message_decode(bytes, length, nullptr, 0);
}

int qd_setup_proto_rsp_header(const void *datagram, size_t length,
                              qd_setup_header *header)
{
    if (!datagram)
        return 0;
    const uint8_t *bytes = static_cast<const uint8_t *>(datagram);
    if (!header_valid(bytes, length))
        return 0;
    // The same payload rule as message_decode: a bare header has none.
    size_t payload = length - QD_SETUP_HEADER_LEN;
    if (payload > 0 &&
        !qd_hash_text_readable(
            reinterpret_cast<const char *>(bytes + QD_SETUP_HEADER_LEN),
            payload))
        return 0;
    memcpy(header->mac, bytes + OFF_MAC, sizeof header->mac);
    header->code = bytes[OFF_CODE];
    header->seq = static_cast<uint32_t>(bytes[OFF_SEQ]) << 24 |
                  static_cast<uint32_t>(bytes[OFF_SEQ + 1]) << 16 |
                  static_cast<uint32_t>(bytes[OFF_SEQ + 2]) << 8 |
                  static_cast<uint32_t>(bytes[OFF_SEQ + 3]);
    memset(&header->arrival, 0, sizeof header->arrival);
    header->datagram = datagram;
    header->length = length;
    return 1;
}

const char *qd_setup_proto_req_get(const SetupMessage *message,
                                   const char *key)
{
    return message_get(message, key);
}

const char *qd_setup_proto_rsp_get(const SetupMessage *message,
                                   const char *key)
{
    return message_get(message, key);
}

extern "C" const uint8_t qd_setup_proto_everyone[6] = {0xff, 0xff, 0xff,
                                                        0xff, 0xff, 0xff};

extern "C" const char *const qd_setup_proto_credential_keys[3] = {"su", "supw",
                                                                   "supwnew"};

int qd_setup_proto_req_has_credentials(const SetupMessage *message)
{
    for (const char *key : qd_setup_proto_credential_keys)
        if (message_get(message, key))
            return 1;
    return 0;
}

int qd_setup_proto_req_set(SetupMessage *message, const char *key,
                           const char *value)
{
    return message_set(message, key, value);
}

int qd_setup_proto_rsp_set(SetupMessage *message, const char *key,
                           const char *value)
{
    return message_set(message, key, value);
}

void qd_setup_proto_req_free(SetupMessage *message)
{
    message_free(message);
}

void qd_setup_proto_rsp_free(SetupMessage *message)
{
    message_free(message);
}

int qd_setup_proto_rsp_encode(SetupMessage *message, uint8_t *buffer)
{
    if (!message || !buffer)
        return -1;
    ssize_t text = qd_notify_hash_serialize(
        &message->params,
        reinterpret_cast<char *>(buffer + QD_SETUP_HEADER_LEN),
        QD_SETUP_PAYLOAD_MAX);
    if (text < 0)
        return -1;
    memcpy(buffer + OFF_MAGIC, k_magic, sizeof k_magic);
    buffer[OFF_VERSION] = QD_SETUP_VERSION;
    memcpy(buffer + OFF_MAC, message->mac, sizeof message->mac);
    buffer[OFF_CODE] = message->code;
    buffer[OFF_SEQ] = static_cast<uint8_t>(message->seq >> 24);
    buffer[OFF_SEQ + 1] = static_cast<uint8_t>(message->seq >> 16);
    buffer[OFF_SEQ + 2] = static_cast<uint8_t>(message->seq >> 8);
    buffer[OFF_SEQ + 3] = static_cast<uint8_t>(message->seq);
    return QD_SETUP_HEADER_LEN + static_cast<int>(text);
}

int qd_setup_proto_encode(SetupMessage *message, uint8_t *buffer)
{
    if (!message || !buffer)
        return -1;
    const char *broken = one_line_text(message);
    if (broken) {
        QD_LOG(QD_MOD_SETUP_PROTO, QD_LOG_ERR, 0,
               "A line break in the value of %s: the datagram is not written.\n",
               broken);
        errno = EINVAL;
        return -1;
    }
    return qd_setup_proto_rsp_encode(message, buffer);
}

} // extern "C"
