/*
 * window_entry.h - how the executable starts the window module.
 *
 * The window lives in a module, device-setup-gui.so, that the command
 * line loads with dlopen only when it holds no option at all, so that the
 * command line never maps FLTK or X11.  The module offers one symbol; it
 * finds everything else (param_table, the targets, perform_request,
 * collect_targets) in the executable, which exports the shared core.
 */
#ifndef QD_APP_WINDOW_ENTRY_H
#define QD_APP_WINDOW_ENTRY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Shows the main window, runs one discovery and the event loop.  Returns
 * when the window is closed (which normally ends the process with status
 * 0 first). */
typedef void (*run_graphical_mode_fn)(int argc, char **argv);
#define RUN_GRAPHICAL_MODE_SYMBOL "run_graphical_mode"

/* Shows text, why the window cannot start (the port is taken, no card),
 * in a dialog and returns when the user has closed it.  argc and argv as
 * for run_graphical_mode. */
typedef void (*show_start_failure_fn)(int argc, char **argv,
                                      const char *text);
#define SHOW_START_FAILURE_SYMBOL "show_start_failure"

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_WINDOW_ENTRY_H */
