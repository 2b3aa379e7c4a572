// result_record(abnormal_disk_count, disk_id_list, result_path): the result
// file of one detection, and one log line per slow disk.
#include <string>
#include <vector>

#include "hdd/common/errors.h"
#include "hdd/common/output_file.h"
#include "hdd/common/py_helpers.h"
#include "hdd/pavisane/bindings.h"

namespace hdd::pavisane {

namespace {

py::object format(const char* fmt, py::handle value) {
  return steal(PyNumber_Remainder(py::str(fmt).ptr(), value.ptr()));
}

// The file holds one identifier a line, so an identifier must not start a
// line of its own.
void require_one_line(py::handle ident) {
  for (const py::str& breaker : {py::str("\n"), py::str("\r"), py::str("\0", 1)}) {
    const int found = PySequence_Contains(ident.ptr(), breaker.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 1) {
      const std::string message =
          "disk identifier " + repr_text(ident) + " holds a line break or NUL";
      raise(PyExc_ValueError, message.c_str());
    }
  }
}

py::object result_record_impl(const Call& c) {
  py::handle count = c[0];
  py::handle disk_id_list = c[1];
  py::handle result_path = c[2];

  OutputTarget target = output_target(c.mod, result_path);
  // Every identifier is taken before anything is written, so that a bad one
  // (or a count beyond the list) leaves the old result as it was.
  std::vector<py::object> idents;
  py::object builtins = py::module_::import("builtins");
  for (py::handle i : builtins.attr("range")(count)) {
    // The text as a plain str: what is checked is what "%s" writes, however
    // the identifier's own type renders itself.
    py::object text = steal(PyObject_Str(get_item(disk_id_list, i).ptr()));
    py::object ident = steal(PyUnicode_FromObject(text.ptr()));
    require_one_line(ident);
    idents.push_back(ident);
  }

  replace_file(c.mod, target, "w", [&](py::handle stream) {
    stream.attr("write")(format("result: %d\n", count));
    for (const py::object& ident : idents) stream.attr("write")(format("ldid: %s\n", ident));
  });
  // Logged once the file holds them: a write that fails logs no disk.
  for (const py::object& ident : idents) log_info(c.mod, "ldid: %s", ident);
  return py::none();
}

}  // namespace

const FunctionDef kResultRecord{"result_record", {"abnormal_disk_count", "disk_id_list", "result_path"}, 3,
                                &result_record_impl,
                                "Write the number of slow disks and their identifiers to the "
                                "result file."};

}  // namespace hdd::pavisane
