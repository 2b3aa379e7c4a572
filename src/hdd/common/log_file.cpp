#include "hdd/common/log_file.h"

#include "hdd/common/errors.h"

namespace hdd {

py::object make_file_handler(const py::module_& mod, py::handle path) {
  py::object logging = mod.attr("logging");
  py::object handler = logging.attr("FileHandler")(path);
  handler.attr("setLevel")(logging.attr("DEBUG"));
  handler.attr("setFormatter")(logging.attr("Formatter")(mod.attr("LOGGING_FORMAT")));
  return handler;
}

void bind_logger(py::module_ mod) {
  mod.attr("LOGGING_FORMAT") = kLoggingFormat;
  py::object logging = mod.attr("logging");
  py::object logger = logging.attr("getLogger")(kLoggerName);
  mod.attr("logger") = logger;
  py::object default_param = mod.attr("DEFAULT_PARAM");
  py::object fh = make_file_handler(mod, default_param[mod.attr("LOG_FILE")]);
  mod.attr("fh") = fh;
  logger.attr("setLevel")(logging.attr("DEBUG"));
  logger.attr("addHandler")(fh);
}

namespace {

py::object switch_log_file_impl(const Call& c) {
  py::object handler = make_file_handler(c.mod, c[0]);
  py::object logger = c.mod.attr("logger");
  py::object handlers = logger.attr("handlers");
  PyObject* first = PySequence_GetItem(handlers.ptr(), 0);
  if (first == nullptr) {
    // No handler to replace: the new one is not attached and its file is
    // released now rather than whenever the handler is collected.
    py::error_already_set pending;
    handler.attr("close")();
    throw pending;
  }
  py::object oldest = py::reinterpret_steal<py::object>(first);
  logger.attr("removeHandler")(oldest);
  logger.attr("addHandler")(handler);
  return py::none();
}

}  // namespace

const FunctionDef kSwitchLogFile{"switch_log_file", {"log_file"}, 1, &switch_log_file_impl};

}  // namespace hdd
