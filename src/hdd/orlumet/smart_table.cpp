// data_process(data, col): a SMART table made complete, typed, one record per
// disk and day, sorted by disk and date, through pandas' own calls.
#include "hdd/orlumet/bindings.h"

namespace hdd::orlumet {

namespace {

py::object data_process_impl(const Call& c) {
  py::handle data = c[0];
  py::handle col = c[1];
  py::object pd = c.mod.attr("pd");
  py::object sn = c.mod.attr("SN_COL_NAME");
  py::object time = c.mod.attr("TIME_COL_NAME");

  // The first three steps change the caller's table itself.
  data.attr("dropna")(py::arg("axis") = 0, py::arg("subset") = col, py::arg("inplace") = true);
  data[time] = pd.attr("to_datetime")(data[time], py::arg("format") = "%Y-%m-%d");
  // Each conversion replaces its own column, so the order is free; the
  // columns of `col` are taken in their order.
  py::list feature_col;
  for (py::handle name : col) {
    if (name.equal(sn) || name.equal(time) || feature_col.contains(name)) continue;
    feature_col.append(name);
  }
  py::object float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
  for (py::handle name : feature_col) data[name] = data[name].attr("astype")(float_type);

  py::list keys;
  keys.append(sn);
  keys.append(time);
  py::object unique = data.attr("drop_duplicates")(py::arg("subset") = keys);
  return unique.attr("sort_values")(py::arg("by") = keys,
                                    py::arg("ascending") = py::make_tuple(true, true));
}

}  // namespace

const FunctionDef kDataProcess{"data_process", {"data", "col"}, 2, &data_process_impl};

}  // namespace hdd::orlumet
