// window_launcher.h - the graphical mode, from the command line's side.
#ifndef QD_CLI_WINDOW_LAUNCHER_H
#define QD_CLI_WINDOW_LAUNCHER_H

namespace cli {

// The graphical mode: load the window module and run it.  The module sits
// beside the executable in a build folder, and in the package's library
// folder (QD_MODULE_DIR, relative to the executable's directory) once
// installed; when neither has it, the error names the one beside.
// Returns when the module ends the event loop.
void run_window_module(int argc, char **argv);

} // namespace cli

#endif // QD_CLI_WINDOW_LAUNCHER_H
