// Message catalogs: the gettext set-up, the list of languages with an
// installed catalog, the language switch and translation, and the module's
// registration entry.
#include "qd_intl.h"

#include <errno.h>
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// GNU gettext's catalog generation counter (public, but in no header):
// gettext keeps looked-up translations in a cache and trusts an entry only
// while the counter still has the value it had when the entry was made.
extern "C" int _nl_msg_cat_cntr;

namespace {

// Codes (the language table's own texts) of the languages offered: "en",
// then each code whose catalog exists.  NULL outside init .. cleanup.
qd_vector *g_available;

// A path of up to 4096 bytes (PATH_MAX) and its NUL.
constexpr size_t k_catalog_path_size = 4097;

bool catalog_installed(const char *code)
{
    char path[k_catalog_path_size];
    int n = snprintf(path, sizeof path, "%s/%s/%s/%s.%s", QD_INTL_CATALOG_DIR,
                     code, "LC_MESSAGES", QD_INTL_DOMAIN, "mo");
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return false;
    struct stat st;
    return stat(path, &st) == 0;
}

// The table's own text of the default language's code.
const char *default_code()
{
    for (int i = 0; i < qd_intl_lang_count(); i++)
        if (strcmp(qd_intl_lang_code(i), QD_INTL_DEFAULT_LANGUAGE) == 0)
            return qd_intl_lang_code(i);
    return QD_INTL_DEFAULT_LANGUAGE;
}

const char *available_at(int index)
{
    if (!g_available || qd_vector_size(g_available) == 0)
        return nullptr;
    if (index < 0 ||
        static_cast<uint32_t>(index) >= qd_vector_size(g_available))
        index = 0;
    return static_cast<const char *>(qd_vector_get(g_available, index));
}

} // namespace

extern "C" {

int qd_intl_init(void)
{
    setenv("LANG", QD_INTL_DEFAULT_LANGUAGE, 1);
    // In glibc, gettext takes the language from the LC_MESSAGES locale (or
    // from LANGUAGE), never from LANG directly, and translates nothing at
    // all while that locale is "C".  "en" is no installed locale on most
    // systems, so fall back to C.UTF-8: catalogs are then used, and their
    // texts reach the program in UTF-8 as qd_intl_charset() promises.
    if (!setlocale(LC_ALL, ""))
        setlocale(LC_ALL, "C.UTF-8");
    bindtextdomain(QD_INTL_DOMAIN, QD_INTL_CATALOG_DIR);
    textdomain(QD_INTL_DOMAIN);

    qd_intl_cleanup();
    g_available = qd_vector_create_ptr(nullptr, 1, nullptr);
    if (g_available) {
        qd_vector_push(g_available, const_cast<char *>(default_code()));
        for (int i = 0; i < qd_intl_lang_count(); i++) {
            const char *code = qd_intl_lang_code(i);
            if (catalog_installed(code))
                qd_vector_push(g_available, const_cast<char *>(code));
        }
    }

    qd_intl_set_language(qd_intl_language());
    return 0;
}

void qd_intl_cleanup(void)
{
    if (g_available) {
        qd_vector_delete(g_available);
        g_available = nullptr;
    }
}

int qd_intl_register_deps(qd_module_register_fn callback)
{
    static qd_module_state state;
    static const qd_module_entry_fn deps[] = {qd_base_register_deps, nullptr};
    return qd_module_register(&state, "libqd_intl", deps, callback);
}

const char *qd_intl_language(void)
{
    return QD_INTL_DEFAULT_LANGUAGE;
}

const char *qd_intl_language_name(void)
{
    return qd_intl_english_name(qd_intl_language());
}

const char *qd_intl_charset(void)
{
    return strcmp(qd_intl_language(), "en") == 0 ? "UTF-8" : nullptr;
}

int qd_intl_set_language(const char *code)
{
    if (!code) {
        errno = EINVAL;
        return -1;
    }
    // LANG for the programs and libraries that read it; LANGUAGE because
    // it is what gettext consults (before the locale) to pick the catalog.
    int result = setenv("LANG", code, 1);
    if (setenv("LANGUAGE", code, 1) != 0)
        result = -1;
    ++_nl_msg_cat_cntr;
    return result;
}

const char *qd_intl_translate(const char *text)
{
    if (!text || !*text)
        return text;
    return dcgettext(nullptr, text, LC_MESSAGES);
}

int qd_intl_available_count(void)
{
    return g_available ? static_cast<int>(qd_vector_size(g_available)) : 0;
}

const char *qd_intl_available_code(int index)
{
    return available_at(index);
}

const char *qd_intl_available_english_name(int index)
{
    const char *code = available_at(index);
    return code ? qd_intl_english_name(code) : nullptr;
}

const char *qd_intl_available_native_name(int index)
{
    const char *code = available_at(index);
    return code ? qd_intl_native_name(code) : nullptr;
}

} // extern "C"
