// The module logger's set-up at import and the log-file switch.
#pragma once

#include "hdd/common/function_def.h"

namespace hdd {

inline constexpr const char* kLoggingFormat =
    "%(asctime)s - %(filename)s[line:%(lineno)d] - %(levelname)s: %(message)s";
inline constexpr const char* kLoggerName = "calderwyn";

// A logging.FileHandler on `path` (opened for appending at once), level DEBUG,
// formatted with the module's LOGGING_FORMAT.
py::object make_file_handler(const py::module_& mod, py::handle path);

// Binds LOGGING_FORMAT, logger and fh (the handler on DEFAULT_PARAM[LOG_FILE])
// in `mod`, sets the logger to DEBUG and attaches fh behind the handlers it
// already has. Fails with the open error, leaving the logger as it was, when
// the default log file cannot be opened.
void bind_logger(py::module_ mod);

// switch_log_file(log_file): replaces the logger's first handler by a new one.
extern const FunctionDef kSwitchLogFile;

}  // namespace hdd
