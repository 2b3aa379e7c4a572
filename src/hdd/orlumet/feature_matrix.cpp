/*
 * Filters the key columns out of the table's labels, sorts the rest through pandas and selects
 * them once.
 */
#include "hdd/orlumet/feature_matrix.h"

#include "hdd/common/py_helpers.h"

namespace hdd::orlumet {

py::object feature_matrix(const py::module_& mod, py::handle table) {
  py::set keys;
  for (const char* k : {"SN_COL_NAME", "TIME_COL_NAME", "FAULT_COL_NAME"}) keys.add(mod.attr(k));
  py::list cols;
  for (py::handle name : table.attr("columns")) {
    if (!keys.contains(name)) cols.append(name);
  }
  // String labels compare character by character, so "s_10" comes before "s_5".
  py::object ordered = mod.attr("pd").attr("Index")(cols).attr("sort_values")();
  return get_item(table, ordered);
}

}  // namespace hdd::orlumet
