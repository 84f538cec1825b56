/* i18n.h - the marks of the texts people read.
 *
 * Every text a person reads (the window, the dialogs, the command line's
 * errors and notes, --help) is marked so that scripts/update-po.sh finds
 * it and the catalog of the user's language translates it:
 *
 *   _("text")             translated here
 *   N_("text")            only marked: a table's text, translated where
 *                         it is shown (_(row.label))
 *   P_("one", "many", n)  the form for n
 *
 * What scripts read is never marked: JSON, the scan's lines, the four
 * lines of a query, error words, batch columns (docs/scripting.md).
 * The translations come from the domain the program bound at start
 * (qd_intl_program_init); before that, and in the C locale, a text is
 * itself. */
#ifndef QD_APP_I18N_H
#define QD_APP_I18N_H

#include "qd_intl.h"

#define QD_TEXT_DOMAIN "device-setup"

#define _(text) qd_intl_text(text)
#define N_(text) text
#define P_(one, many, n) qd_intl_ntext(one, many, n)

#ifdef __cplusplus
#include <string>

// printf into a string: a translated format with its values, in the order
// the translation names them (%1$s ... for a language that turns them).
std::string format_text(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// strerror's text in English whatever the locale: for the messages that
// scripts read (JSON), which the C library would otherwise translate.
const char *english_strerror(int error);
#endif

#endif /* QD_APP_I18N_H */
