// predict(x_data, model) and get_disk_alert_disk(result, df, param): row
// predictions, and the disks with enough rows predicted as failing.
#include "hdd/common/py_helpers.h"
#include "hdd/orlumet/bindings.h"

namespace hdd::orlumet {

namespace {

py::object predict_impl(const Call& c) {
  py::handle x_data = c[0];
  py::handle model = c[1];
  py::object labels = model.attr("predict")(x_data);
  py::dict record;
  record["model"] = model;
  // rint rounds halves to the even neighbour, so 0.5 becomes 0 and 1.5 becomes 2.
  record["y_predict"] = c.mod.attr("np").attr("rint")(labels);
  return record;
}

py::object get_disk_alert_disk_impl(const Call& c) {
  py::handle result = c[0];
  py::handle df = c[1];
  py::handle param = c[2];
  py::object np = c.mod.attr("np");

  // Predictions belong to rows by position, whatever the row labels are.
  py::object y_predict = get_item(result, py::str("y_predict"));
  // The plain rich comparison keeps the elementwise result of an array; the Bool variant would ask
  // for a single truth value.
  py::object is_one = steal(PyObject_RichCompare(y_predict.ptr(), py::int_(1).ptr(), Py_EQ));
  // With one argument, where returns a tuple of position arrays, one per dimension. Predictions
  // [0, 1, 1] give [1, 2].
  py::object index_alert = np.attr("where")(is_one)[py::int_(0)];
  py::object df_test_alert = get_item(df.attr("iloc"), index_alert);
  // Counts only the selected rows, so a disk with no row predicted as 1 ends up in neither list.
  py::object counts = get_item(df_test_alert, c.mod.attr("SN_COL_NAME")).attr("value_counts")();
  py::dict per_disk = counts.attr("to_dict")();

  py::list alert_sn_list;
  py::list non_alert_sn_list;
  for (auto item : per_disk) {
    // Looked up inside the loop, so a missing threshold raises only when at least one disk was
    // counted.
    py::object threshold = get_item(param, c.mod.attr("ALERT_THRESHOLD"));
    // The threshold is inclusive: with 2, counts {A: 2, B: 1} put A in the alert list and B in the
    // other.
    const int at_least = PyObject_RichCompareBool(item.second.ptr(), threshold.ptr(), Py_GE);
    if (at_least < 0) throw py::error_already_set();
    (at_least == 1 ? alert_sn_list : non_alert_sn_list).append(item.first);
  }
  return py::make_tuple(alert_sn_list, non_alert_sn_list);
}

}  // namespace

const FunctionDef kPredict{"predict", {"x_data", "model"}, 2, &predict_impl};
const FunctionDef kGetDiskAlertDisk{"get_disk_alert_disk", {"result", "df", "param"}, 3,
                                    &get_disk_alert_disk_impl};

}  // namespace hdd::orlumet
