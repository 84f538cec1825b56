/*
 * Base initialisation and module registration.
 *
 * The registration engine is tested on a fixture of three modules shaped
 * like libqd_base, libqd_intl and libqd_setup_proto (intl needs base;
 * setup_proto needs base, then intl), with states the fixture resets, so
 * every case starts from "nothing registered".  One case runs the real
 * qd_base_register_deps, whose state lasts for the process.
 */
#include "qd_base.h"
#include "base/stderr_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

qd_module_state base_state, intl_state, proto_state;

int fake_base_entry(qd_module_register_fn callback);
int fake_intl_entry(qd_module_register_fn callback);
int fake_proto_entry(qd_module_register_fn callback);

/* Mutable so that one case can close a cycle through base. */
qd_module_entry_fn base_deps[] = {nullptr, nullptr};
const qd_module_entry_fn intl_deps[] = {fake_base_entry, nullptr};
const qd_module_entry_fn proto_deps[] = {fake_base_entry, fake_intl_entry,
                                         nullptr};

int fake_base_entry(qd_module_register_fn callback)
{
    return qd_module_register(&base_state, "libqd_base", base_deps, callback);
}

int fake_intl_entry(qd_module_register_fn callback)
{
    return qd_module_register(&intl_state, "libqd_intl", intl_deps, callback);
}

int fake_proto_entry(qd_module_register_fn callback)
{
    return qd_module_register(&proto_state, "libqd_setup_proto", proto_deps,
                              callback);
}

std::vector<std::string> calls;
std::string failing; /* the module the callback refuses */

int record(const char *module)
{
    calls.push_back(module);
    return failing == module ? 1 : 0;
}

std::string failed_line(const std::string &module)
{
    return "Registering dependencies failed for module: " + module + "\n";
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_state = intl_state = proto_state = qd_module_state{0, 0};
        base_deps[0] = nullptr;
        calls.clear();
        failing.clear();
    }
};

TEST_F(ModuleTest, DependenciesFirstEachModuleOnce)
{
    StderrCapture err;
    EXPECT_EQ(0, fake_proto_entry(record));
    EXPECT_EQ((std::vector<std::string>{"libqd_base", "libqd_intl",
                                        "libqd_setup_proto"}),
              calls);
    /* Every entry again: handled before, nothing is called. */
    calls.clear();
    EXPECT_EQ(0, fake_proto_entry(record));
    EXPECT_EQ(0, fake_intl_entry(record));
    EXPECT_EQ(0, fake_base_entry(record));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ("", err.text());
    EXPECT_EQ(1, proto_state.registered);
    EXPECT_EQ(0, proto_state.registering);
}

TEST_F(ModuleTest, EntryAloneRegistersOnlyItsDependencies)
{
    EXPECT_EQ(0, fake_intl_entry(record));
    EXPECT_EQ((std::vector<std::string>{"libqd_base", "libqd_intl"}), calls);
    calls.clear();
    EXPECT_EQ(0, fake_proto_entry(record));
    EXPECT_EQ((std::vector<std::string>{"libqd_setup_proto"}), calls);
}

TEST_F(ModuleTest, FailingCallbackIsReportedUpTheChainAndNotRetried)
{
    struct {
        const char *failing;
        std::vector<std::string> calls;
        std::string messages;
    } cases[] = {
        /* A failing dependency stops the walk: intl is never reached. */
        {"libqd_base", {"libqd_base"},
         failed_line("libqd_base") + failed_line("libqd_setup_proto")},
        {"libqd_intl", {"libqd_base", "libqd_intl"},
         failed_line("libqd_intl") + failed_line("libqd_setup_proto")},
        {"libqd_setup_proto", {"libqd_base", "libqd_intl", "libqd_setup_proto"},
         failed_line("libqd_setup_proto")},
    };
    for (const auto &c : cases) {
        SetUp();
        failing = c.failing;
        {
            StderrCapture err;
            EXPECT_EQ(-1, fake_proto_entry(record)) << c.failing;
            EXPECT_EQ(c.calls, calls) << c.failing;
            EXPECT_EQ(c.messages, err.text()) << c.failing;
        }
        /* The failed modules count as registered: silence and 0. */
        StderrCapture err;
        calls.clear();
        EXPECT_EQ(0, fake_proto_entry(record)) << c.failing;
        EXPECT_EQ("", err.text()) << c.failing;
        EXPECT_TRUE(calls.empty()) << c.failing;
    }
}

TEST_F(ModuleTest, ModuleSkippedByAFailedDependencyRegistersLater)
{
    failing = "libqd_base";
    {
        StderrCapture err;
        EXPECT_EQ(-1, fake_proto_entry(record));
    }
    EXPECT_EQ(0, intl_state.registered);
    calls.clear();
    EXPECT_EQ(0, fake_intl_entry(record));
    EXPECT_EQ((std::vector<std::string>{"libqd_intl"}), calls);
}

TEST_F(ModuleTest, CircularDependency)
{
    base_deps[0] = fake_proto_entry; /* setup_proto -> base -> setup_proto */
    StderrCapture err;
    EXPECT_EQ(-1, fake_proto_entry(record));
    EXPECT_EQ("Circular dependency. Module: libqd_setup_proto\n" +
                  failed_line("libqd_base") + failed_line("libqd_setup_proto"),
              err.text());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(0, base_state.registering);
    EXPECT_EQ(0, proto_state.registering);

    /* Both are now registered: a later entry that needs base goes on. */
    EXPECT_EQ(0, fake_proto_entry(record));
    EXPECT_EQ(0, fake_intl_entry(record));
    EXPECT_EQ((std::vector<std::string>{"libqd_intl"}), calls);
    EXPECT_EQ("Circular dependency. Module: libqd_setup_proto\n" +
                  failed_line("libqd_base") + failed_line("libqd_setup_proto"),
              err.text());
}

TEST_F(ModuleTest, WithoutCallbackModulesAreOnlyMarked)
{
    EXPECT_EQ(0, fake_proto_entry(nullptr));
    EXPECT_EQ(0, fake_proto_entry(record));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(1, base_state.registered);
    EXPECT_EQ(1, intl_state.registered);
}

TEST(BaseModule, RegisterDepsCallsTheCallbackOnceWithItsName)
{
    calls.clear();
    failing.clear();
    EXPECT_EQ(0, qd_base_register_deps(record));
    EXPECT_EQ((std::vector<std::string>{"libqd_base"}), calls);
    EXPECT_EQ(0, qd_base_register_deps(record));
    EXPECT_EQ(1u, calls.size());
}

TEST(BaseModule, InitIsIdempotentAndRepeatableAfterCleanup)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, qd_base_init());
    EXPECT_EQ(0, qd_base_init());
    qd_base_cleanup();
    EXPECT_EQ(0, qd_base_init());
    qd_base_cleanup();
    qd_base_cleanup();
    EXPECT_EQ(0, qd_base_init());
    qd_base_cleanup();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

} // namespace
