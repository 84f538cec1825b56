// Base initialisation and module registration.
//
// The registration engine is tested on a fixture of three modules shaped
// like libqd_base, libqd_intl and libqd_setup_proto (intl needs base;
// setup_proto needs base, then intl), with states the fixture resets, so
// every case starts from "nothing registered".  One case runs the real
// qd_base_register_deps, whose state lasts for the process.
#include "qd_base.h"
#include "base/stderr_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The engine keeps its progress in these records: registering while a module's dependencies are
// being walked, registered once it has been handled, with or without success.
qd_module_state g_base_state, g_intl_state, g_proto_state;

// Declared ahead because the dependency lists below hold pointers to these functions. Each list
// ends with a null pointer.
int fake_base_entry(qd_module_register_fn callback);
int fake_intl_entry(qd_module_register_fn callback);
int fake_proto_entry(qd_module_register_fn callback);

// Mutable so that one case can close a cycle through base.
qd_module_entry_fn g_base_deps[] = {nullptr, nullptr};
const qd_module_entry_fn k_intl_deps[] = {fake_base_entry, nullptr};
const qd_module_entry_fn k_proto_deps[] = {fake_base_entry, fake_intl_entry,
                                         nullptr};

// An entry only passes its state, name and dependency list to qd_module_register. The engine calls
// the entries in the list with the same callback, so one call at the top walks the whole tree
// depth first.
int fake_base_entry(qd_module_register_fn callback)
{
    return qd_module_register(&g_base_state, "libqd_base", g_base_deps,
                              callback);
}

int fake_intl_entry(qd_module_register_fn callback)
{
    return qd_module_register(&g_intl_state, "libqd_intl", k_intl_deps,
                              callback);
}

int fake_proto_entry(qd_module_register_fn callback)
{
    return qd_module_register(&g_proto_state, "libqd_setup_proto", k_proto_deps,
                              callback);
}

std::vector<std::string> g_calls;
std::string failing; // the module the callback refuses

// Notes the order of the calls. A nonzero result tells the engine that the module failed; with
// failing empty, each module succeeds.
int record(const char *module)
{
    g_calls.push_back(module);
    return failing == module ? 1 : 0;
}

std::string failed_line(const std::string &module)
{
    return "Registering dependencies failed for module: " + module + "\n";
}

class ModuleTest : public ::testing::Test {
protected:
    // Also called by hand between the rows of a table, so it has to reset all that a case can
    // change, including the slot that closes the cycle.
    void SetUp() override
    {
        g_base_state = g_intl_state = g_proto_state = qd_module_state{0, 0};
        g_base_deps[0] = nullptr;
        g_calls.clear();
        failing.clear();
    }
};

TEST_F(ModuleTest, DependenciesFirstEachModuleOnce)
{
    StderrCapture err;
    EXPECT_EQ(0, fake_proto_entry(record));
    // setup_proto asks for base and then intl, and intl asks for base again. The second request
    // finds base registered, so base appears once.
    EXPECT_EQ((std::vector<std::string>{"libqd_base", "libqd_intl",
                                        "libqd_setup_proto"}),
              g_calls);
    // Every entry again: handled before, nothing is called.
    g_calls.clear();
    EXPECT_EQ(0, fake_proto_entry(record));
    EXPECT_EQ(0, fake_intl_entry(record));
    EXPECT_EQ(0, fake_base_entry(record));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ("", err.text());
    EXPECT_EQ(1, g_proto_state.registered);
    EXPECT_EQ(0, g_proto_state.registering);
}

TEST_F(ModuleTest, EntryAloneRegistersOnlyItsDependencies)
{
    EXPECT_EQ(0, fake_intl_entry(record));
    EXPECT_EQ((std::vector<std::string>{"libqd_base", "libqd_intl"}), g_calls);
    g_calls.clear();
    EXPECT_EQ(0, fake_proto_entry(record));
    // The states outlast a single entry call: base and intl were handled by the call above, so
    // only setup_proto is left.
    EXPECT_EQ((std::vector<std::string>{"libqd_setup_proto"}), g_calls);
}

TEST_F(ModuleTest, FailingCallbackIsReportedUpTheChainAndNotRetried)
{
    // Each module on the way up adds its own message, innermost first. If intl fails, its line
    // comes first and then that of setup_proto, whose callback is not called.
    struct {
        const char *failing;
        std::vector<std::string> calls;
        std::string messages;
    } cases[] = {
        // A failing dependency stops the walk: intl is never reached.
        {"libqd_base", {"libqd_base"},
         failed_line("libqd_base") + failed_line("libqd_setup_proto")},
        {"libqd_intl", {"libqd_base", "libqd_intl"},
         failed_line("libqd_intl") + failed_line("libqd_setup_proto")},
        {"libqd_setup_proto", {"libqd_base", "libqd_intl", "libqd_setup_proto"},
         failed_line("libqd_setup_proto")},
    };
    for (const auto &c : cases) {
        // Has to come before failing is assigned, because SetUp clears it.
        SetUp();
        failing = c.failing;
        {
            StderrCapture err;
            EXPECT_EQ(-1, fake_proto_entry(record)) << c.failing;
            EXPECT_EQ(c.calls, g_calls) << c.failing;
            EXPECT_EQ(c.messages, err.text()) << c.failing;
        }
        // The failed modules count as registered: silence and 0.
        StderrCapture err;
        g_calls.clear();
        // The callback would still refuse the same module, but it is not asked again. A caller
        // therefore sees -1 only once.
        EXPECT_EQ(0, fake_proto_entry(record)) << c.failing;
        EXPECT_EQ("", err.text()) << c.failing;
        EXPECT_TRUE(g_calls.empty()) << c.failing;
    }
}

TEST_F(ModuleTest, ModuleSkippedByAFailedDependencyRegistersLater)
{
    failing = "libqd_base";
    {
        StderrCapture err;
        EXPECT_EQ(-1, fake_proto_entry(record));
    }
    // The walk stopped at base, so intl was neither called nor marked. Its own entry then finds
    // base handled, takes that as success and calls the callback for intl alone.
    EXPECT_EQ(0, g_intl_state.registered);
    g_calls.clear();
    EXPECT_EQ(0, fake_intl_entry(record));
    EXPECT_EQ((std::vector<std::string>{"libqd_intl"}), g_calls);
}

TEST_F(ModuleTest, CircularDependency)
{
    g_base_deps[0] = fake_proto_entry; // setup_proto -> base -> setup_proto
    StderrCapture err;
    EXPECT_EQ(-1, fake_proto_entry(record));
    // setup_proto is marked as registering, base starts and enters setup_proto again, and the mark
    // reveals the cycle. The error then travels back through base to setup_proto, and no callback
    // runs.
    EXPECT_EQ("Circular dependency. Module: libqd_setup_proto\n" +
                  failed_line("libqd_base") + failed_line("libqd_setup_proto"),
              err.text());
    EXPECT_TRUE(g_calls.empty());
    // The marks must be cleared on failure too, or each later entry would be reported as a cycle.
    EXPECT_EQ(0, g_base_state.registering);
    EXPECT_EQ(0, g_proto_state.registering);

    // Both are now registered: a later entry that needs base goes on.
    EXPECT_EQ(0, fake_proto_entry(record));
    EXPECT_EQ(0, fake_intl_entry(record));
    EXPECT_EQ((std::vector<std::string>{"libqd_intl"}), g_calls);
    EXPECT_EQ("Circular dependency. Module: libqd_setup_proto\n" +
                  failed_line("libqd_base") + failed_line("libqd_setup_proto"),
              err.text());
}

TEST_F(ModuleTest, WithoutCallbackModulesAreOnlyMarked)
{
    EXPECT_EQ(0, fake_proto_entry(nullptr));
    // Being marked is enough to count as handled, so a callback passed later is not called for
    // these modules.
    EXPECT_EQ(0, fake_proto_entry(record));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(1, g_base_state.registered);
    EXPECT_EQ(1, g_intl_state.registered);
}

// Without the fixture nothing is reset, so the recording globals are cleared by hand. The case
// needs to be the first in the process to register the real base module, since its state cannot be
// set back.
TEST(BaseModule, RegisterDepsCallsTheCallbackOnceWithItsName)
{
    g_calls.clear();
    failing.clear();
    EXPECT_EQ(0, qd_base_register_deps(record));
    EXPECT_EQ((std::vector<std::string>{"libqd_base"}), g_calls);
    EXPECT_EQ(0, qd_base_register_deps(record));
    EXPECT_EQ(1u, g_calls.size());
}

TEST(BaseModule, InitIsIdempotentAndRepeatableAfterCleanup)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, qd_base_init());
    // Inits are not counted: after two of them a single cleanup is followed by a working init. A
    // second cleanup in a row is accepted too, and none of the calls may print to stdout.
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
