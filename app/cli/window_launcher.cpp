// window_launcher.cpp - loads the window module and runs it
// (window_launcher.h).
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli/window_launcher.h"
#include "core/i18n.h"
#include "gui/window_entry.h"
#include "qd_base.h"

namespace cli {

namespace {

// The window module, loaded.  It sits beside the executable in a build
// folder, and in the package's library folder (QD_MODULE_DIR, relative to
// the executable's directory) once installed; when neither has it, the
// error names the one beside.  nullptr after the reason is on standard
// error.
void *load_window_module()
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length < 0) {
        fprintf(stderr, _("Cannot start the graphical mode: readlink(/proc/self/exe): %s\n"),
                qd_strerror(errno));
        return nullptr;
    }
    self[length] = '\0';
    char *slash = strrchr(self, '/');
    if (slash)
        slash[1] = '\0';
    char *module_path = nullptr;
    if (asprintf(&module_path, "%sdevice-setup-gui.so", self) < 0) {
        fputs(_("Out of memory.\n"), stderr);
        return nullptr;
    }
    char *installed_path = nullptr;
    if (access(module_path, F_OK) != 0 &&
        asprintf(&installed_path, "%s" QD_MODULE_DIR "/device-setup-gui.so", self) < 0)
        installed_path = nullptr;
    if (installed_path && access(installed_path, F_OK) == 0) {
        free(module_path);
        module_path = installed_path;
    } else {
        free(installed_path);
    }

    void *module = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
    free(module_path);
    if (!module)
        fprintf(stderr, _("Cannot start the graphical mode: %s\n"), dlerror());
    return module;
}

void *module_symbol(const char *name)
{
    void *module = load_window_module();
    if (!module)
        return nullptr;
    void *symbol = dlsym(module, name);
    if (!symbol)
        fprintf(stderr, _("Cannot start the graphical mode: %s\n"), dlerror());
    return symbol;
}

} // namespace

void run_window_module(int argc, char **argv)
{
    auto run = reinterpret_cast<run_graphical_mode_fn>(
        module_symbol(RUN_GRAPHICAL_MODE_SYMBOL));
    if (run)
        run(argc, argv);
}

void show_window_start_failure(int argc, char **argv, const char *text)
{
    auto show = reinterpret_cast<show_start_failure_fn>(
        module_symbol(SHOW_START_FAILURE_SYMBOL));
    if (show)
        show(argc, argv, text);
}

} // namespace cli
