// result_record(abnormal_disk_count, disk_id_list, result_path): the result
// file of one detection, and one log line per slow disk.
#include "hdd/common/py_helpers.h"
#include "hdd/pavisane/bindings.h"

namespace hdd::pavisane {

namespace {

py::object format(const char* fmt, py::handle value) {
  return steal(PyNumber_Remainder(py::str(fmt).ptr(), value.ptr()));
}

py::object result_record_impl(const Call& c) {
  py::handle count = c[0];
  py::handle disk_id_list = c[1];
  py::handle result_path = c[2];
  py::object os = c.mod.attr("os");
  py::object st = c.mod.attr("stat");

  py::object fd = os.attr("open")(result_path, os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_TRUNC"),
                                  st.attr("S_IWUSR") | st.attr("S_IRUSR"));
  py::object stream = os.attr("fdopen")(fd, "w");
  try {
    stream.attr("write")(format("result: %d\n", count));
    py::object builtins = py::module_::import("builtins");
    for (py::handle i : builtins.attr("range")(count)) {
      py::object ident = py::str(get_item(disk_id_list, i));
      stream.attr("write")(format("ldid: %s\n", ident));
      log_info(c.mod, "ldid: %s", ident);
    }
  } catch (...) {
    try {
      stream.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  stream.attr("close")();
  return py::none();
}

}  // namespace

const FunctionDef kResultRecord{"result_record", {"abnormal_disk_count", "disk_id_list", "result_path"}, 3,
                                &result_record_impl,
                                "Write the number of slow disks and their identifiers to the "
                                "result file."};

}  // namespace hdd::pavisane
