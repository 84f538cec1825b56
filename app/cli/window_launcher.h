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

// A window that cannot start: loads the module the same way and shows
// text in a dialog until the user closes it.  Returns at once when the
// module or the display cannot be had (the text is on standard error).
void show_window_start_failure(int argc, char **argv, const char *text);

} // namespace cli

#endif // QD_CLI_WINDOW_LAUNCHER_H
