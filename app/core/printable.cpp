// printable.cpp - device-supplied text made safe for a terminal.
//
// A device (or anyone answering in its name) chooses the bytes of the
// values we print.  Written as they are, an escape sequence could clear
// the screen, set the window title, write the clipboard (OSC 52) or
// overwrite a line with a bare carriage return.  So every control
// character - C0, DEL, C1, whether a raw byte or a UTF-8 encoded one - and
// every byte that is not part of valid UTF-8 is written as \xHH; printable
// UTF-8 text, accented letters and other scripts included, stays as it is.
// The backslash itself is written \x5c, so that every backslash in the
// output starts an escape: a device cannot fake one.
//
// Every text meant for a terminal goes through here: answers, scan lines,
// --verify's differences, the batch table, and error messages that quote
// a file name, a file's contents or an option value.

#include "core/printable.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

namespace {

// Length of the valid UTF-8 sequence at text (with its code point in
// *code), or 0 when the bytes there are no valid UTF-8: a stray
// continuation byte, a truncated sequence, an overlong form, a surrogate
// or a value above U+10FFFF.
size_t utf8_sequence(const unsigned char *text, uint32_t *code)
{
    unsigned char lead = text[0];
    size_t length;
    uint32_t value, lowest;
    if (lead < 0x80) {
        *code = lead;
        return 1;
    } else if ((lead & 0xe0) == 0xc0) {
        length = 2, value = lead & 0x1f, lowest = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, value = lead & 0x0f, lowest = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, value = lead & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        // the terminating NUL is no continuation byte, so this stops there
        if ((text[i] & 0xc0) != 0x80)
            return 0;
        value = value << 6 | (text[i] & 0x3f);
    }
    if (value < lowest || value > 0x10ffff ||
        (value >= 0xd800 && value <= 0xdfff))
        return 0;
    *code = value;
    return length;
}

bool is_control(uint32_t code)
{
    return code < 0x20 || (code >= 0x7f && code < 0xa0);
}

// Appends bytes [text, text + length) to out, escaped as the header says.
void escape_into(std::string &out, const unsigned char *text, size_t length)
{
    static const char k_hex[] = "0123456789abcdef";
    // utf8_sequence reads up to the first byte that is no continuation
    // byte; a copy with a NUL after it keeps that inside the text even
    // when text holds NULs of its own (std::string)
    std::string bounded(reinterpret_cast<const char *>(text), length);
    const unsigned char *in =
        reinterpret_cast<const unsigned char *>(bounded.c_str());
    const unsigned char *end = in + length;
    while (in < end) {
        uint32_t code = 0;
        size_t step = utf8_sequence(in, &code);
        bool escape = step == 0 || is_control(code) || code == '\\';
        if (step == 0)
            step = 1;
        for (size_t i = 0; i < step; i++) {
            if (escape) {
                out += '\\';
                out += 'x';
                out += k_hex[in[i] >> 4];
                out += k_hex[in[i] & 15];
            } else {
                out += static_cast<char>(in[i]);
            }
        }
        in += step;
    }
}

} // namespace

char *printable_text(const char *text)
{
    try {
        std::string out;
        escape_into(out, reinterpret_cast<const unsigned char *>(text),
                    strlen(text));
        return strdup(out.c_str());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

std::string printable_text(const std::string &text)
{
    std::string out;
    escape_into(out, reinterpret_cast<const unsigned char *>(text.data()),
                text.size());
    return out;
}
