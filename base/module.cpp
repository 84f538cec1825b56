// module.cpp - start and stop of the base library, and the engine behind
// every library's *_register_deps entry.
//
// Each module keeps a {registering, registered} pair for the whole process.
// An entry first hands the callback to its dependencies' entries, then
// calls it with its own name; because each entry stops at its registered
// flag, the callback sees every module once, dependencies first.  A module
// met again while it is still registering its dependencies closes a cycle.
// These messages go straight to stderr: the logging facility may not be set
// up while a program registers its modules.
#include "qd_base.h"

#include <stdio.h>

namespace {

int g_base_initialised;

// Start-up and shut-down of the diagnostics.  Logging is statically set up
// and the error-text buffers are created on demand, so there is nothing to
// prepare; the steps stay as the places where such work belongs.
int diag_init(void)
{
    return 0;
}

void diag_cleanup(void)
{
}

}  // namespace

int qd_base_init(void)
{
    if (g_base_initialised)
        return 0;
    if (diag_init() != 0) {
        puts("Could not initialize diag library.");
        return -1;
    }
    g_base_initialised = 1;
    return 0;
}

void qd_base_cleanup(void)
{
    diag_cleanup();
    g_base_initialised = 0;
}

int qd_module_register(qd_module_state *state, const char *name,
                       const qd_module_entry_fn *deps,
                       qd_module_register_fn callback)
{
    if (state->registering) {
        fprintf(stderr, "Circular dependency. Module: %s\n", name);
        return -1;
    }
    if (state->registered)
        return 0;

    state->registering = 1;
    int failed = 0;
    for (const qd_module_entry_fn *dep = deps; dep && *dep; dep++) {
        if ((*dep)(callback) != 0) {
            failed = 1;
            break;
        }
    }
    state->registering = 0;
    // Set before the callback runs: a failed registration is not retried.
    state->registered = 1;

    if (failed || (callback && callback(name) != 0)) {
        fprintf(stderr, "Registering dependencies failed for module: %s\n",
                name);
        return -1;
    }
    return 0;
}

namespace {

qd_module_state g_base_module;

}  // namespace

int qd_base_register_deps(qd_module_register_fn callback)
{
    static const qd_module_entry_fn no_deps[] = {nullptr};
    return qd_module_register(&g_base_module, "libqd_base", no_deps, callback);
}
