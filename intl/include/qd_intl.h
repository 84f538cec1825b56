/*
 * qd_intl.h - the language library (libqd_intl).
 *
 * Three things for programs that speak more than English:
 *
 *   1. message catalogs  translation through the system's gettext, with the
 *                        text domain "qumo" bound to the directory /usr/po;
 *                        a language has a catalog when the file
 *                        /usr/po/<code>/LC_MESSAGES/qumo.mo exists
 *   2. language table    188 languages, sorted by code, each with its
 *                        English name (ASCII) and its name in itself (UTF-8)
 *   3. a program's own   its text domain, its language from the
 *      messages          environment, its catalogs where it was installed
 *                        or built (section 5)
 *
 * A typical start and end:
 *
 *     qd_intl_register_deps(register_module);    // libqd_base, libqd_intl
 *     qd_intl_init();
 *     for (int i = 0; i < qd_intl_available_count(); i++)
 *         add_choice(qd_intl_available_code(i),
 *                    qd_intl_available_native_name(i));
 *     qd_intl_set_language("de");
 *     puts(qd_intl_translate("Device did not respond."));
 *     qd_intl_cleanup();
 *
 * Every text this library returns is constant and lives as long as the
 * process (the table's own texts, gettext's catalog texts, or the caller's
 * own text handed back); the caller never frees one.  Nothing here is
 * locked: the library keeps process-wide state (the list of available
 * languages, the environment, the locale) and is meant for the program's
 * one thread.
 */
#ifndef QD_INTL_H
#define QD_INTL_H

#include "qd_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Language codes are ISO 639-1 two-letter codes plus "zhs" (Simplified
 * Chinese) and "zht" (Traditional Chinese). */

/* The language every program starts with, and the only one this library
 * reports as current. */
#define QD_INTL_DEFAULT_LANGUAGE "en"
/* Where the catalogs live, and the program's text domain. */
#define QD_INTL_CATALOG_DIR "/usr/po"
#define QD_INTL_DOMAIN "qumo"
/* Native names are at most this many bytes of UTF-8 (without the NUL). */
#define QD_INTL_NATIVE_NAME_MAX 35

/* ======================================================================
 * 1. Start, stop, registration
 * ====================================================================== */

/* Sets LANG to "en", takes the locale from the environment (falling back
 * to "C.UTF-8" when the environment names no installed locale, so that
 * catalogs are used and come out in UTF-8), binds "qumo" to /usr/po and
 * makes it the default domain, then builds the list of available
 * languages: "en" first, then every table code with a catalog, in table
 * order (so "en" appears twice when an English catalog is installed).
 * Finally selects "en" with qd_intl_set_language.  A second call replaces
 * the list.  Returns 0; system call failures are not reported. */
int qd_intl_init(void);
/* Releases the list of available languages.  Safe to call twice or
 * without qd_intl_init. */
void qd_intl_cleanup(void);

/* Registers libqd_base, then "libqd_intl", through callback; each module
 * once per process (see qd_module_register in qd_base.h).  0, or -1 after
 * printing "Registering dependencies failed for module: %s\n" (or
 * "Circular dependency. Module: %s\n") to stderr.  A module whose
 * registration failed is not tried again: later calls return 0. */
int qd_intl_register_deps(qd_module_register_fn callback);

/* ======================================================================
 * 2. Message language and translation
 * ====================================================================== */

/* The current language: always "en" (qd_intl_set_language does not
 * change what these three report). */
const char *qd_intl_language(void);
/* English name of the current language: "English". */
const char *qd_intl_language_name(void);
/* "UTF-8" when the current language is exactly "en", otherwise NULL. */
const char *qd_intl_charset(void);

/* Makes later translations come from the catalog of code: sets LANG and
 * LANGUAGE (the variable gettext honours over the locale) to code and
 * bumps gettext's catalog counter so its cached translations are dropped.
 * code is copied into the environment.  Returns 0, or -1 with errno set
 * (EINVAL for a NULL code, ENOMEM from setenv). */
int qd_intl_set_language(const char *code);

/* The translation of text in the current language, or text itself when
 * there is none.  NULL and "" come back unchanged (the same pointer)
 * without asking gettext.  A translation belongs to gettext and stays
 * valid for the life of the process. */
const char *qd_intl_translate(const char *text);

/* ======================================================================
 * 3. The language table
 *
 * Rows 0 .. qd_intl_lang_count() - 1, sorted by code in ASCII order.
 * An index outside that range selects row 0 ("aa", Afar).  Native names
 * are never NULL but may be empty ("cu", "lu"); the names of languages
 * written right to left begin with U+202B RIGHT-TO-LEFT EMBEDDING.
 * ====================================================================== */

/* Number of rows: 188. */
int qd_intl_lang_count(void);
const char *qd_intl_lang_code(int index);
const char *qd_intl_english_name_at(int index);
/* The address of the row's inline native name (up to 35 bytes + NUL). */
const char *qd_intl_native_name_at(int index);

/* The names of the first row whose code equals code (strcmp), or NULL when
 * no row has it (and for a NULL code). */
const char *qd_intl_english_name(const char *code);
const char *qd_intl_native_name(const char *code);

/* ======================================================================
 * 4. Available languages
 *
 * The list qd_intl_init built: "en", then the codes with a catalog.  An
 * index outside 0 .. count - 1 selects entry 0.  Between qd_intl_init and
 * qd_intl_cleanup only; outside that the count is 0 and the other
 * functions return NULL.  The codes are the table's own texts.
 * ====================================================================== */

int qd_intl_available_count(void);
const char *qd_intl_available_code(int index);
const char *qd_intl_available_english_name(int index);
const char *qd_intl_available_native_name(int index);

/* ======================================================================
 * 5. A program's own messages
 *
 * What a program that speaks its user's language needs beside the above:
 * its own text domain, its language chosen from the environment the way
 * every gettext program chooses it, and its catalogs found where it was
 * installed or, run from a build folder, in that build.  None of these
 * touches the functions above or their "qumo" domain and /usr/po.
 *
 *     qd_intl_program_init("device-setup", "/usr/share/locale");
 *     fputs(qd_intl_text("Device did not respond.\n"), stderr);
 *
 * Only the categories that messages need are taken from the environment:
 * LC_MESSAGES (which catalog) and LC_CTYPE (the characters of the
 * terminal).  LC_NUMERIC stays "C", so printf and strtod keep their
 * decimal point in every language ("1.5", never "1,5"): what the program
 * writes for scripts and reads from its command line does not depend on
 * the user's locale.
 * ====================================================================== */

/* The folder, relative to the directory of the running executable
 * (/proc/self/exe), that a build keeps its compiled catalogs in:
 * <build>/bin/device-setup finds <build>/locale/<lang>/LC_MESSAGES/. */
#define QD_INTL_BUILD_CATALOG_DIR "../locale"

/* setlocale(LC_CTYPE, "") and setlocale(LC_MESSAGES, "") (LANGUAGE,
 * LC_ALL, LC_MESSAGES and LANG, in gettext's order; a locale that is not
 * installed leaves that category "C", and then, as in every gettext
 * program, nothing is translated), binds domain to the build's catalog
 * folder when it exists beside the executable, else to installed_dir
 * (a relative one is taken from the executable's folder: "../share/locale"
 * for <prefix>/bin/program),
 * and asks for the translations in UTF-8 whatever the locale's
 * character set.  The default domain (textdomain) is left as it is.  Returns 0, or -1 with errno
 * EINVAL for a NULL argument.  The folder bound is
 * qd_intl_program_catalog_dir(). */
int qd_intl_program_init(const char *domain, const char *installed_dir);

/* The folder qd_intl_program_init bound the domain to (a build's folder
 * as an absolute path), or NULL before it. */
const char *qd_intl_program_catalog_dir(void);

/* The translation of msgid in the program's domain, or msgid itself;
 * NULL and "" come back unchanged (the catalog's header is never handed
 * out as a message).  Before qd_intl_program_init: msgid. */
const char *qd_intl_text(const char *msgid);

/* The form for n of a message with a plural (gettext's ngettext):
 * singular or plural when there is no translation. */
const char *qd_intl_ntext(const char *singular, const char *plural,
                          unsigned long n);

/* The language of the catalog in use (its header's "Language:" value,
 * e.g. "de" or "zh_CN"), or "" when messages are not translated (C
 * locale, English, a language without a catalog).  The text lives until
 * the next call. */
const char *qd_intl_program_language(void);

#ifdef __cplusplus
}
#endif

#endif /* QD_INTL_H */
