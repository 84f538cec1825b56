// A program's own messages (qd_intl.h, section 5): the language chosen
// from the environment as gettext programs choose it, the catalogs this
// build made (found beside the test, which lives in the build's bin/),
// numbers that keep their decimal point, plurals, and the language of the
// catalog in use.
//
// Each case sets the environment and starts the library again, as a
// program would start in that environment; gettext's cache is dropped in
// between (its counter), as qd_intl_set_language does.
#include <gtest/gtest.h>

#include <errno.h>
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qd_intl.h"

extern "C" int _nl_msg_cat_cntr;

namespace {

const char k_domain[] = "device-setup";
const char k_message[] = "Device did not respond.";

// Starts the library in an environment of LANG, LANGUAGE and LC_ALL
// (nullptr: unset), with the locales the build compiled.
void start_in(const char *lang, const char *language = nullptr,
              const char *lc_all = nullptr)
{
    setenv("LOCPATH", QD_TEST_LOCALES, 1);
    unsetenv("LC_MESSAGES");
    unsetenv("LC_CTYPE");
    unsetenv("LC_NUMERIC");
    for (auto [name, value] : {std::pair{"LANG", lang}, {"LANGUAGE", language},
                               {"LC_ALL", lc_all}}) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ++_nl_msg_cat_cntr;
    ASSERT_EQ(qd_intl_program_init(k_domain, "/nonexistent/locale"), 0);
}

TEST(IntlProgram, RefusesAMissingDomainOrFolder)
{
    errno = 0;
    EXPECT_EQ(qd_intl_program_init(nullptr, "/usr/share/locale"), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qd_intl_program_init(k_domain, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Which catalog the environment chooses, in gettext's order.
TEST(IntlProgram, TheEnvironmentChoosesTheLanguage)
{
    struct Case {
        const char *lang, *language, *lc_all;
        const char *catalog;      // qd_intl_program_language()
        const char *translation;  // of k_message
    } cases[] = {
        {"C", nullptr, nullptr, "", "Device did not respond."},
        {"de_DE.UTF-8", nullptr, nullptr, "de", "Das Gerät hat nicht geantwortet."},
        {"fr_FR.UTF-8", nullptr, nullptr, "fr", "L'appareil n'a pas répondu."},
        {"es_ES.UTF-8", nullptr, nullptr, "es", "El dispositivo no respondió."},
        {"ja_JP.UTF-8", nullptr, nullptr, "ja", "デバイスが応答しませんでした。"},
        {"zh_CN.UTF-8", nullptr, nullptr, "zh_CN", "设备没有应答。"},
        // LANGUAGE first, a list tried in order ...
        {"de_DE.UTF-8", "ja:fr", nullptr, "ja", "デバイスが応答しませんでした。"},
        {"de_DE.UTF-8", "pt:fr", nullptr, "fr", "L'appareil n'a pas répondu."},
        // ... also beside C.UTF-8, which needs no locale of the language
        {"C.UTF-8", "es", nullptr, "es", "El dispositivo no respondió."},
        // but not under plain C, where glibc ignores it
        {"C", "de", nullptr, "", "Device did not respond."},
        // LC_ALL over LANG
        {"de_DE.UTF-8", nullptr, "fr_FR.UTF-8", "fr", "L'appareil n'a pas répondu."},
        // a locale that is not installed: English, as in every gettext
        // program
        {"de_AT.UTF-8", nullptr, nullptr, "", "Device did not respond."},
        // English and a language without a catalog: the texts as written
        {"en_US.UTF-8", nullptr, nullptr, "", "Device did not respond."},
        {"C.UTF-8", "pt_BR", nullptr, "", "Device did not respond."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " LANGUAGE=" + (c.language ? c.language : "-") +
                     " LC_ALL=" + (c.lc_all ? c.lc_all : "-"));
        start_in(c.lang, c.language, c.lc_all);
        EXPECT_STREQ(qd_intl_program_language(), c.catalog);
        EXPECT_STREQ(qd_intl_text(k_message), c.translation);
    }
}

TEST(IntlProgram, EmptyAndNullTextsComeBackUnchanged)
{
    start_in("de_DE.UTF-8");
    const char empty[] = "";
    // The translation of "" would be the catalog's header.
    EXPECT_EQ(qd_intl_text(empty), empty);
    EXPECT_EQ(qd_intl_text(nullptr), nullptr);
    const char unknown[] = "A text no catalog has";
    EXPECT_EQ(qd_intl_text(unknown), unknown);
}

TEST(IntlProgram, ABuildFindsItsOwnCatalogs)
{
    start_in("de_DE.UTF-8");
    ASSERT_NE(qd_intl_program_catalog_dir(), nullptr);
    // The test runs from <build>/bin: the catalogs are <build>/locale,
    // not the folder it named for an installed program.
    std::string dir = qd_intl_program_catalog_dir();
    EXPECT_EQ(dir, std::string(QD_BUILD_DIR) + "/locale");
}

TEST(IntlProgram, PluralsFollowTheLanguage)
{
    const char one[] = " Status: Ready - host dropped %llu answer (device-setup --diagnose)";
    const char many[] = " Status: Ready - host dropped %llu answers (device-setup --diagnose)";
    start_in("C");
    EXPECT_STREQ(qd_intl_ntext(one, many, 1), one);
    EXPECT_STREQ(qd_intl_ntext(one, many, 2), many);
    start_in("de_DE.UTF-8");
    EXPECT_STREQ(qd_intl_ntext(one, many, 1),
                 " Status: Bereit - %llu Antwort verworfen (device-setup --diagnose)");
    EXPECT_STREQ(qd_intl_ntext(one, many, 2),
                 " Status: Bereit - %llu Antworten verworfen (device-setup --diagnose)");
    // French counts 0 as singular, Japanese has one form.
    start_in("fr_FR.UTF-8");
    EXPECT_STREQ(qd_intl_ntext(one, many, 0),
                 " État : prêt - %llu réponse rejetée (device-setup --diagnose)");
    start_in("ja_JP.UTF-8");
    EXPECT_STREQ(qd_intl_ntext(one, many, 1), qd_intl_ntext(one, many, 7));
}

// The German locale writes and reads 1,5; the program's numbers do not
// follow it, whichever variable names the locale.
TEST(IntlProgram, NumbersKeepTheirDecimalPoint)
{
    struct Case {
        const char *lang, *lc_all, *catalog;
    } cases[] = {{"de_DE.UTF-8", nullptr, "de"},
                 {"C", "de_DE.UTF-8", "de"},
                 {"fr_FR.UTF-8", nullptr, "fr"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " LC_ALL=" + (c.lc_all ? c.lc_all : "-"));
        start_in(c.lang, nullptr, c.lc_all);
        // The language is in effect ...
        ASSERT_STREQ(qd_intl_program_language(), c.catalog);
        // ... and its numbers are not.
        char text[16];
        snprintf(text, sizeof text, "%g", 1.5);
        EXPECT_STREQ(text, "1.5");
        EXPECT_DOUBLE_EQ(strtod("1.5", nullptr), 1.5);
        EXPECT_STREQ(localeconv()->decimal_point, ".");
    }
}

TEST(IntlProgram, ItsOwnDomainLeavesTheSpecifiedOneAlone)
{
    // The library's "qumo" domain (qd_intl_init, qd_intl_translate, the
    // default domain) stays as it is specified: translating in the
    // program's domain neither goes through it nor changes it.
    ASSERT_EQ(qd_intl_init(), 0);
    start_in("de_DE.UTF-8");
    EXPECT_STREQ(textdomain(nullptr), "qumo");
    EXPECT_STREQ(qd_intl_language(), "en");
    EXPECT_STREQ(qd_intl_translate(k_message), k_message);
    EXPECT_STREQ(qd_intl_text(k_message), "Das Gerät hat nicht geantwortet.");
    qd_intl_cleanup();
}

}  // namespace
