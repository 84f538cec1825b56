// i18n.cpp - format_text, the printf of translated texts (i18n.h).
#include "core/i18n.h"

#include <stdarg.h>
#include <stdio.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

// Formats into a buffer vasprintf allocates, copies it out and frees it; on failure returns the
// bare format.
std::string format_text(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *text = nullptr;
    int n = vasprintf(&text, format, args);
    va_end(args);
    if (n < 0)
        return format;
    std::string result(text, static_cast<size_t>(n));
    free(text);
    return result;
}

const char *english_strerror(int error)
{
    // Made once and kept, never freed; if that fails, strerror answers in the current locale.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return c_locale ? strerror_l(error, c_locale) : strerror(error);
}
