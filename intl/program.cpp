// A program's own messages: the language from the environment, the
// program's text domain bound to its installed catalogs or to the ones a
// build made beside it, and translation in that domain.
//
// The domain is kept here and named in every lookup (dgettext) rather
// than made the default with textdomain(): the default domain belongs to
// qd_intl_init and qd_intl_translate ("qumo"), and a library or the
// window's toolkit may set it for itself; the program's texts come from
// the program's catalog all the same.
#include "qd_intl.h"

#include <errno.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

std::string g_domain;
std::string g_catalog_dir;
bool g_ready;

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// <directory of the running executable>/relative, as an absolute path
// without "..", or "" when the executable or the folder cannot be found.
std::string beside_executable(const char *relative)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    exe[n] = '\0';
    std::string dir(exe);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        return "";
    dir.resize(slash);
    std::string candidate = dir + "/" + relative;
    char resolved[PATH_MAX];
    if (!realpath(candidate.c_str(), resolved))
        return "";
    return resolved;
}

}  // namespace

extern "C" {

int qd_intl_program_init(const char *domain, const char *installed_dir)
{
    if (!domain || !installed_dir) {
        errno = EINVAL;
        return -1;
    }
    // Not LC_ALL: LC_NUMERIC would bring the decimal comma into printf
    // and strtod, and the outputs for scripts must not change with the
    // user's language.
    // A locale the machine does not have leaves the category "C", as at
    // the start of any program, whatever an earlier call had set.
    for (int category : {LC_CTYPE, LC_MESSAGES})
        if (!setlocale(category, ""))
            setlocale(category, "C");

    // An installed program never has a "locale" folder beside its bin/
    // (/usr/locale); a build has one as soon as its catalogs are made.
    // An installed_dir given relative to the executable follows the
    // program wherever its tree was installed.
    std::string dir = beside_executable(QD_INTL_BUILD_CATALOG_DIR);
    if (dir.empty() || !is_directory(dir))
        dir = installed_dir[0] == '/' ? installed_dir : beside_executable(installed_dir);
    if (dir.empty())
        dir = installed_dir;
    g_domain = domain;
    g_catalog_dir = dir;
    bindtextdomain(domain, dir.c_str());
    // The catalogs are UTF-8 and so is what the window draws; a terminal
    // in another character set is rare enough not to convert for.
    bind_textdomain_codeset(domain, "UTF-8");
    g_ready = true;
    return 0;
}

const char *qd_intl_program_catalog_dir(void)
{
    return g_ready ? g_catalog_dir.c_str() : nullptr;
}

const char *qd_intl_text(const char *msgid)
{
    if (!g_ready || !msgid || !*msgid)
        return msgid;
    return dgettext(g_domain.c_str(), msgid);
}

const char *qd_intl_ntext(const char *singular, const char *plural,
                          unsigned long n)
{
    if (!g_ready)
        return n == 1 ? singular : plural;
    return dngettext(g_domain.c_str(), singular, plural, n);
}

const char *qd_intl_program_language(void)
{
    static std::string language;
    language.clear();
    if (!g_ready)
        return language.c_str();
    // The translation of "" is the header of the catalog gettext chose
    // (after LANGUAGE's list and the locale), and "" when there is none.
    const char *header = dgettext(g_domain.c_str(), "");
    const char *field = header ? strstr(header, "Language: ") : nullptr;
    if (!field || (field != header && field[-1] != '\n'))
        return language.c_str();
    field += strlen("Language: ");
    language.assign(field, strcspn(field, "\n"));
    return language.c_str();
}

}  // extern "C"
