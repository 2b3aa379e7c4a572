// train_predict(sn, data, raw_data, model_path, param): split the disks,
// fit the forest, write the model file, read it back and evaluate the copy
// read back on the test disks.
#include "hdd/common/errors.h"
#include "hdd/common/py_helpers.h"
#include "hdd/orlumet/bindings.h"
#include "hdd/orlumet/feature_matrix.h"
#include "hdd/orlumet/model_file.h"

namespace hdd::orlumet {

namespace {

// The elements of `values` not in `removed`, each once, in `values` order.
py::list without(py::handle values, py::handle removed) {
  py::set skip = py::reinterpret_borrow<py::set>(steal(PySet_New(removed.ptr())));
  py::list out;
  for (py::handle v : values) {
    if (skip.contains(v)) continue;
    skip.add(v);
    out.append(v);
  }
  return out;
}

// Test disks whose every remaining row has fault 0, in order of first
// appearance, as pandas' unique values — one vectorised pass instead of a
// filter call per disk.
py::object good_disks(const py::module_& mod, py::handle test_data) {
  py::object serials = get_item(test_data, mod.attr("SN_COL_NAME"));
  py::object faults = get_item(test_data, mod.attr("FAULT_COL_NAME"));
  py::object failing_rows = faults.attr("__ne__")(0);
  py::object bad_serials = get_item(serials, failing_rows).attr("unique")();
  py::object good_rows = serials.attr("isin")(bad_serials).attr("__invert__")();
  good_rows = good_rows.attr("__and__")(serials.attr("notna")());
  return get_item(serials, good_rows).attr("unique")();
}

py::object train_predict_impl(const Call& c) {
  const py::module_& mod = c.mod;
  py::handle sn = c[0];
  py::handle data = c[1];
  py::handle raw_data = c[2];
  py::handle model_path = c[3];
  py::handle param = c[4];
  py::object sn_col = mod.attr("SN_COL_NAME");

  py::object share = get_item(param, mod.attr("TRAIN_DATA"));
  py::object n_train = py::int_(steal(PyNumber_Multiply(py::int_(py::len(sn)).ptr(), share.ptr())));
  py::list train_sn = mod.attr("sample")(sn, n_train);
  py::list test_sn = without(sn, train_sn);
  log_info(mod, "train_sn %d", py::len(train_sn));
  log_info(mod, "test_sn %d", py::len(test_sn));
  if (py::len(train_sn) == 0 || py::len(test_sn) == 0) {
    raise(PyExc_Exception, steal(PyNumber_Remainder(mod.attr("EXEC_STR").ptr(), mod.attr("TRAIN_DATA").ptr())));
  }

  py::object serials = get_item(data, sn_col);
  py::object train_data = get_item(data, serials.attr("isin")(train_sn));
  py::object test_data = get_item(data, serials.attr("isin")(test_sn));
  log_info(mod, mod.attr("TRAIN_DATA"));
  log_info(mod, train_data);
  log_info(mod, "test_data");
  log_info(mod, test_data);

  py::object x_train = feature_matrix(mod, train_data);
  py::object y_train = get_item(train_data, mod.attr("FAULT_COL_NAME"));
  py::object x_test = feature_matrix(mod, test_data);

  py::object model = mod.attr("RandomForestClassifier")();
  model.attr("fit")(x_train, y_train);

  write_bundle(mod, model_path, py::make_tuple(model, raw_data, param));
  model = read_bundle(mod, model_path)[0];

  py::object predict_result = mod.attr("predict")(x_test, model);
  py::object alerts = mod.attr("get_disk_alert_disk")(predict_result, test_data, param);
  py::object alert_sn_list = get_item(alerts, py::int_(0));
  log_info(mod, "alert_sn_list");
  log_info(mod, alert_sn_list);

  py::object test_good_sn = good_disks(mod, test_data);
  py::list test_bad_sn = without(test_sn, test_good_sn);
  log_info(mod, "test_good_sn %d", py::len(test_good_sn));
  log_info(mod, "test_bad_sn %d", py::len(test_bad_sn));

  mod.attr("get_alert_result")(alert_sn_list, without(test_sn, alert_sn_list), test_bad_sn,
                               test_good_sn);
  return py::none();
}

}  // namespace

const FunctionDef kTrainPredict{"train_predict", {"sn", "data", "raw_data", "model_path", "param"},
                                5, &train_predict_impl};

}  // namespace hdd::orlumet
