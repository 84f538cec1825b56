/*
 * printable.h - outside text (a device's, a file's, the command line's)
 * made safe for a terminal.
 *
 * Every control character (C0, DEL, C1, raw or UTF-8 encoded), every byte
 * outside valid UTF-8 and the backslash are written as \xHH; printable
 * UTF-8 is kept.
 */
#ifndef QD_APP_PRINTABLE_H
#define QD_APP_PRINTABLE_H

#ifdef __cplusplus
#include <string>

extern "C" {
#endif

/* text escaped: a heap text, caller frees; NULL when memory runs out. */
char *printable_text(const char *text);

#ifdef __cplusplus
}

/* The same for a std::string (a NUL inside it is written \x00 too);
 * throws std::bad_alloc when memory runs out. */
std::string printable_text(const std::string &text);
#endif

#endif /* QD_APP_PRINTABLE_H */
