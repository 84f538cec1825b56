// presenter.h - the command line's presenter: errors on standard error,
// a query's four lines on standard output, a setup's confirmation on
// standard error.  main installs it (set_presenter) before anything can
// be shown; the window module replaces it with its own.
#ifndef QD_CLI_PRESENTER_H
#define QD_CLI_PRESENTER_H

#include "core/request.h"

extern const setup_presenter cli_presenter;

#endif // QD_CLI_PRESENTER_H
