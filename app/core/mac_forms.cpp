// mac_forms.cpp - MAC address texts for scripts, files and playbooks
// (mac_forms.h).
#include <string.h>

#include "core/mac_forms.h"

const char MAC_FORMS_EXAMPLES[] =
    "such as 02:00:00:42:00:01, 02-00-00-42-00-01, 020000420001 or"
    " 0200.0042.0001";

namespace {

// The value of a hexadecimal digit, or -1.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Twelve digits, with a '.' after the 4th and 8th when dotted.  The
// length is checked first, so the loop never reads past the end.
bool read_digits(const char *text, size_t length, bool dotted,
                 uint8_t bytes[6])
{
    if (length != (dotted ? 14u : 12u))
        return false;
    size_t digit = 0;
    for (size_t i = 0; i < length; i++) {
        if (dotted && (i == 4 || i == 9)) {
            if (text[i] != '.')
                return false;
            continue;
        }
        int value = hex_value(text[i]);
        if (value < 0)
            return false;
        if (digit % 2 == 0)
            bytes[digit / 2] = static_cast<uint8_t>(value << 4);
        else
            bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] | value);
        digit++;
    }
    return true;
}

// Six numbers of one or two digits joined by single ':' or by single
// '-', the same all through: "02:00-00:42-00:01" is no way anyone prints
// an address, so more likely a slip than a MAC.
bool read_separated(const char *text, size_t length, uint8_t bytes[6])
{
    size_t pos = 0;
    char separator = 0;
    for (int i = 0; i < 6; i++) {
        if (i > 0) {
            if (pos >= length || (text[pos] != ':' && text[pos] != '-'))
                return false;
            if (separator && text[pos] != separator)
                return false;
            separator = text[pos++];
        }
        unsigned value = 0;
        size_t digits = 0;
        while (pos < length && digits < 3 && hex_value(text[pos]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(text[pos]));
            digits++;
            pos++;
        }
        if (digits == 0 || digits > 2)
            return false;
        bytes[i] = static_cast<uint8_t>(value);
    }
    return pos == length;
}

} // namespace

bool parse_mac_forms(const char *text, uint8_t mac[6])
{
    if (!text)
        return false;
    size_t length = strlen(text);
    uint8_t bytes[6];
    bool ok = memchr(text, '.', length)
                  ? read_digits(text, length, true, bytes)
              : memchr(text, ':', length) || memchr(text, '-', length)
                  ? read_separated(text, length, bytes)
                  : read_digits(text, length, false, bytes);
    if (ok)
        memcpy(mac, bytes, 6);
    return ok;
}
