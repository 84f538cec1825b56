// Message catalogs: start-up, the list of available languages, switching
// the language and translating, and the module's registration entry.
//
// Catalogs live in the fixed directory /usr/po.  The tests that need some
// run again in a private mount namespace (as root) in which /usr is a tmpfs
// holding bind mounts of the real /usr's entries plus a po/ directory of
// their own; the machine's /usr is never written.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "qd_intl.h"

extern "C" int _nl_msg_cat_cntr;

namespace {

// ---------------------------------------------------------------------
// A private /usr/po

// One language directory to install: its code and the compiled test
// catalog ("de" or "en") to put in it, or NULL for an empty LC_MESSAGES.
struct Catalog {
    const char *code;
    const char *source;
};

// Set in the re-executed test: the (empty, host-side) directory the
// namespace may mount its scratch tmpfs on.
constexpr char k_stage_env[] = "QD_INTL_TEST_STAGE";

enum class Run { kHere, kDone, kUnavailable };

bool Exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// In the test's own process: runs the current test again in a new mount
// namespace and checks its outcome and that the machine's /usr is as it
// was.  Returns kDone, or kUnavailable when no namespace can be made.
Run RunInPrivateNamespace()
{
    const testing::TestInfo *info =
        testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") +
                         info->test_suite_name() + "." + info->name();
    bool had_usr_po = Exists("/usr/po");

    char stage[] = "/tmp/qd_intl_test.XXXXXX";
    if (!mkdtemp(stage)) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return Run::kDone;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            _exit(errno == EPERM ? 77 : 78);
        // The new namespace shares propagation with ours until its mounts
        // are made private; only then may anything be mounted.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(78);
        setenv(k_stage_env, stage, 1);
        execl("/proc/self/exe", "intl_catalog_test", filter.c_str(),
              static_cast<char *>(nullptr));
        _exit(79);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        ADD_FAILURE() << "fork/waitpid: " << strerror(errno);

    EXPECT_EQ(rmdir(stage), 0) << stage << " was not left empty";
    EXPECT_EQ(Exists("/usr/po"), had_usr_po)
        << "/usr/po changed outside the namespace";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return Run::kUnavailable;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its namespace (status " << status << ")";
    return Run::kDone;
}

testing::AssertionResult Failed(const std::string &what)
{
    return testing::AssertionFailure() << what << ": " << strerror(errno);
}

testing::AssertionResult CopyFile(const std::string &from,
                                  const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    if (!in || !out)
        return Failed("copy " + from + " to " + to);
    out << in.rdbuf();
    out.close();
    return out ? testing::AssertionSuccess() : Failed("write " + to);
}

// In the namespace: a tmpfs over /usr with every entry of the real /usr
// bound back into it, and /usr/po made of the catalogs asked for (none:
// no /usr/po at all).
testing::AssertionResult PrepareUsrPo(const char *stage,
                                      const std::vector<Catalog> &catalogs)
{
    // A scratch tmpfs on the stage keeps the real /usr reachable while the
    // tmpfs covers it, without writing to the host's /tmp.
    if (mount("qd_intl_test", stage, "tmpfs", 0, "mode=0700") != 0)
        return Failed(std::string("mount tmpfs on ") + stage);
    std::string real = std::string(stage) + "/usr";
    if (mkdir(real.c_str(), 0755) != 0 ||
        mount("/usr", real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return Failed("bind /usr to " + real);
    if (mount("qd_intl_test", "/usr", "tmpfs", 0, "mode=0755") != 0)
        return Failed("mount tmpfs on /usr");

    DIR *dir = opendir(real.c_str());
    if (!dir)
        return Failed("opendir " + real);
    for (struct dirent *e; (e = readdir(dir));) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string from = real + "/" + name, to = "/usr/" + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0)
            return closedir(dir), Failed("lstat " + from);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            if (n < 0)
                return closedir(dir), Failed("readlink " + from);
            target[n] = '\0';
            if (symlink(target, to.c_str()) != 0)
                return closedir(dir), Failed("symlink " + to);
            continue;
        }
        int made = S_ISDIR(st.st_mode)
                       ? mkdir(to.c_str(), 0755)
                       : close(open(to.c_str(), O_CREAT | O_WRONLY, 0644));
        if (made != 0 || mount(from.c_str(), to.c_str(), nullptr,
                               MS_BIND | MS_REC, nullptr) != 0)
            return closedir(dir), Failed("bind " + from + " to " + to);
    }
    closedir(dir);

    if (!catalogs.empty() && mkdir("/usr/po", 0755) != 0)
        return Failed("mkdir /usr/po");
    for (const Catalog &c : catalogs) {
        std::string lang = std::string("/usr/po/") + c.code;
        std::string messages = lang + "/LC_MESSAGES";
        if (mkdir(lang.c_str(), 0755) != 0 ||
            mkdir(messages.c_str(), 0755) != 0)
            return Failed("mkdir " + messages);
        if (c.source) {
            testing::AssertionResult copied =
                CopyFile(std::string(QD_INTL_TEST_CATALOGS) + "/" + c.source +
                             ".mo",
                         messages + "/qumo.mo");
            if (!copied)
                return copied;
        }
    }
    return testing::AssertionSuccess();
}

// Runs the rest of the test in a private mount namespace whose /usr/po
// holds the given catalogs; the test's own process only checks the run.
#define WITH_USR_PO(...)                                                    \
    do {                                                                    \
        const char *stage_ = getenv(k_stage_env);                             \
        if (!stage_) {                                                      \
            if (RunInPrivateNamespace() == Run::kUnavailable)               \
                GTEST_SKIP() << "needs the right to make mount namespaces"; \
            return;                                                         \
        }                                                                   \
        ASSERT_TRUE(PrepareUsrPo(stage_, {__VA_ARGS__}));                   \
    } while (0)

// ---------------------------------------------------------------------
// Fixture: the environment, not the machine's settings, decides.

class Intl : public testing::Test {
protected:
    void SetUp() override
    {
        // LC_ALL=C or a user's LANGUAGE would override what the library
        // sets; the tests start from a neutral environment.
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        unsetenv("LANGUAGE");
    }
    void TearDown() override { qd_intl_cleanup(); }

    static std::vector<std::string> Available()
    {
        std::vector<std::string> codes;
        for (int i = 0; i < qd_intl_available_count(); i++)
            codes.push_back(qd_intl_available_code(i));
        return codes;
    }

    static const char *TableCode(const char *code)
    {
        for (int i = 0; i < qd_intl_lang_count(); i++)
            if (strcmp(qd_intl_lang_code(i), code) == 0)
                return qd_intl_lang_code(i);
        return nullptr;
    }
};

using Strings = std::vector<std::string>;

TEST_F(Intl, CurrentLanguageStaysEnglish)
{
    for (const char *code : {"de", "fr", "", "en"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(qd_intl_set_language(code), 0);
        EXPECT_STREQ(qd_intl_language(), "en");
        EXPECT_STREQ(qd_intl_language_name(), "English");
        EXPECT_STREQ(qd_intl_charset(), "UTF-8");
    }
}

TEST_F(Intl, SetLanguageSetsTheEnvironmentAndDropsCachedTranslations)
{
    int generation = _nl_msg_cat_cntr;
    ASSERT_EQ(qd_intl_set_language("de"), 0);
    EXPECT_STREQ(getenv("LANG"), "de");
    EXPECT_STREQ(getenv("LANGUAGE"), "de");
    EXPECT_EQ(_nl_msg_cat_cntr, generation + 1);

    // NULL is refused and changes nothing.
    errno = 0;
    EXPECT_EQ(qd_intl_set_language(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(getenv("LANG"), "de");
    EXPECT_STREQ(getenv("LANGUAGE"), "de");
}

TEST_F(Intl, InitSelectsEnglish)
{
    setenv("LANG", "fr", 1);
    setenv("LANGUAGE", "fr", 1);
    EXPECT_EQ(qd_intl_init(), 0);
    EXPECT_STREQ(getenv("LANG"), "en");
    EXPECT_STREQ(getenv("LANGUAGE"), "en");
}

TEST_F(Intl, TranslateReturnsTextsWithoutTranslationUnchanged)
{
    ASSERT_EQ(qd_intl_init(), 0);
    static const char empty[] = "";
    static const char unknown[] = "A text no catalog holds";
    EXPECT_EQ(qd_intl_translate(empty), empty);
    EXPECT_EQ(qd_intl_translate(nullptr), nullptr);
    EXPECT_EQ(qd_intl_translate(unknown), unknown);
}

TEST_F(Intl, AvailableListExistsBetweenInitAndCleanup)
{
    EXPECT_EQ(qd_intl_available_count(), 0);
    EXPECT_EQ(qd_intl_available_code(0), nullptr);
    EXPECT_EQ(qd_intl_available_english_name(0), nullptr);
    EXPECT_EQ(qd_intl_available_native_name(0), nullptr);

    ASSERT_EQ(qd_intl_init(), 0);
    int count = qd_intl_available_count();
    ASSERT_GE(count, 1);
    EXPECT_STREQ(qd_intl_available_code(0), "en");

    // A second start replaces the list rather than adding to it.
    ASSERT_EQ(qd_intl_init(), 0);
    EXPECT_EQ(qd_intl_available_count(), count);

    qd_intl_cleanup();
    EXPECT_EQ(qd_intl_available_count(), 0);
    EXPECT_EQ(qd_intl_available_code(0), nullptr);
    qd_intl_cleanup();
    EXPECT_EQ(qd_intl_available_count(), 0);
}

TEST_F(Intl, WithoutCatalogsOnlyEnglishIsAvailable)
{
    WITH_USR_PO();
    ASSERT_EQ(qd_intl_init(), 0);
    EXPECT_EQ(Available(), Strings({"en"}));
    // The list holds the table's own text, not a copy.
    EXPECT_EQ(qd_intl_available_code(0), TableCode("en"));
    for (int index : {0, 1, -1}) {
        SCOPED_TRACE(index);
        EXPECT_STREQ(qd_intl_available_code(index), "en");
        EXPECT_STREQ(qd_intl_available_english_name(index), "English");
        EXPECT_STREQ(qd_intl_available_native_name(index), "English");
    }
}

TEST_F(Intl, GermanAndEnglishCatalogs)
{
    WITH_USR_PO({"de", "de"}, {"en", "en"});
    ASSERT_EQ(qd_intl_init(), 0);
    EXPECT_EQ(Available(), Strings({"en", "de", "en"}));
    EXPECT_EQ(qd_intl_available_code(1), TableCode("de"));
    EXPECT_STREQ(qd_intl_available_english_name(1), "German");
    EXPECT_STREQ(qd_intl_available_native_name(1), "Deutsch");
    EXPECT_EQ(qd_intl_available_native_name(1), qd_intl_native_name("de"));
    for (int index : {3, -1, 1000}) {
        SCOPED_TRACE(index);
        EXPECT_STREQ(qd_intl_available_code(index), "en");
        EXPECT_STREQ(qd_intl_available_english_name(index), "English");
    }
}

TEST_F(Intl, OnlyTableLanguagesWithACatalogFileAreListedInTableOrder)
{
    // xx is no table code; fr has a directory but no catalog in it.
    WITH_USR_PO({"zu", "de"}, {"xx", "de"}, {"fr", nullptr}, {"aa", "de"},
                {"zhs", "en"}, {"zh", "en"});
    ASSERT_EQ(qd_intl_init(), 0);
    EXPECT_EQ(Available(), Strings({"en", "aa", "zh", "zhs", "zu"}));
}

TEST_F(Intl, TranslationFollowsTheSelectedCatalog)
{
    WITH_USR_PO({"de", "de"}, {"en", "en"});
    ASSERT_EQ(qd_intl_init(), 0);
    static const char color[] = "Color";
    static const char no_answer[] = "Device did not respond.";
    static const char empty[] = "";

    // init selects English; the English catalog has one text of its own.
    EXPECT_STREQ(qd_intl_translate(color), "Colour");
    EXPECT_EQ(qd_intl_translate(no_answer), no_answer);

    ASSERT_EQ(qd_intl_set_language("de"), 0);
    EXPECT_STREQ(qd_intl_translate(color), "Farbe");
    EXPECT_STREQ(qd_intl_translate(no_answer),
                 "Das Ger\u00e4t hat nicht geantwortet.");
    // gettext would answer "" with the catalog's header.
    EXPECT_EQ(qd_intl_translate(empty), empty);
    EXPECT_STREQ(qd_intl_language(), "en");
    EXPECT_STREQ(qd_intl_charset(), "UTF-8");

    // Back and forth: every switch drops the translations gettext cached.
    ASSERT_EQ(qd_intl_set_language("en"), 0);
    EXPECT_STREQ(qd_intl_translate(color), "Colour");
    ASSERT_EQ(qd_intl_set_language("fr"), 0);  // no catalog: the text itself
    EXPECT_EQ(qd_intl_translate(color), color);
    ASSERT_EQ(qd_intl_set_language("de"), 0);
    EXPECT_STREQ(qd_intl_translate(color), "Farbe");
}

// ---------------------------------------------------------------------
// Registration.  Its flags are never reset in a process, so each scenario
// runs in a child process of its own.

struct Registration {
    std::string calls;           // the callback's arguments, comma-separated
    const char *fail_for;        // the callback fails for this module
    bool reenter;                // the callback re-enters qd_intl_register_deps
} registration;

int RecordModule(const char *name)
{
    if (!registration.calls.empty())
        registration.calls += ",";
    registration.calls += name;
    if (registration.reenter && strcmp(name, "libqd_base") == 0)
        return qd_intl_register_deps(RecordModule);
    return registration.fail_for && strcmp(name, registration.fail_for) == 0;
}

struct RegistrationCase {
    const char *name;
    bool base_first;             // qd_base_register_deps called before
    const char *fail_for;
    bool reenter;
    const char *calls;           // all callback calls, in order
    int result;
    const char *stderr_text;     // exactly what goes to stderr
};

const RegistrationCase k_registration_cases[] = {
    {"all succeed", false, nullptr, false, "libqd_base,libqd_intl", 0, ""},
    {"base registered before", true, nullptr, false, "libqd_base,libqd_intl",
     0, ""},
    {"libqd_intl fails", false, "libqd_intl", false, "libqd_base,libqd_intl",
     -1, "Registering dependencies failed for module: libqd_intl\n"},
    {"libqd_base fails", false, "libqd_base", false, "libqd_base", -1,
     "Registering dependencies failed for module: libqd_base\n"
     "Registering dependencies failed for module: libqd_intl\n"},
    {"cycle through the callback", false, nullptr, true, "libqd_base", -1,
     "Circular dependency. Module: libqd_intl\n"
     "Registering dependencies failed for module: libqd_base\n"
     "Registering dependencies failed for module: libqd_intl\n"},
};

// The scenario in the child; exits 0 when calls and results are right.
[[noreturn]] void RunRegistration(const RegistrationCase &c)
{
    registration = {"", c.fail_for, c.reenter};
    int ok = 1;
    if (c.base_first)
        ok &= qd_base_register_deps(RecordModule) == 0;
    int result = qd_intl_register_deps(RecordModule);
    ok &= result == c.result && registration.calls == c.calls;
    if (!ok)
        printf("result %d, calls \"%s\"\n", result, registration.calls.c_str());

    // Handled once per process: later calls succeed silently, no callback.
    registration = {"", nullptr, false};
    int again = qd_intl_register_deps(RecordModule);
    int base_again = qd_base_register_deps(RecordModule);
    if (again != 0 || base_again != 0 || !registration.calls.empty()) {
        printf("again %d, base again %d, calls \"%s\"\n", again, base_again,
               registration.calls.c_str());
        ok = 0;
    }
    fflush(stdout);
    exit(ok ? 0 : 1);
}

std::string ExactRegex(const char *text)
{
    std::string re = "^";
    for (const char *p = text; *p; p++) {
        if (strchr(".[]()*+?{}|^$\\", *p))
            re += '\\';
        re += *p;
    }
    return re + "$";
}

TEST(IntlRegistration, RegistersBaseThenItselfOncePerProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const RegistrationCase &c : k_registration_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(RunRegistration(c), testing::ExitedWithCode(0),
                    ExactRegex(c.stderr_text));
    }
}

} // namespace
