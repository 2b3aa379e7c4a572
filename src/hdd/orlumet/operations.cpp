// The public operations fault_train, fault_update and fault_predict; the
// argument layer in front of them has named, type-checked and completed
// their arguments.
#include "hdd/common/py_helpers.h"
#include "hdd/orlumet/bindings.h"
#include "hdd/orlumet/docstrings.h"
#include "hdd/orlumet/feature_matrix.h"
#include "hdd/orlumet/model_file.h"

namespace hdd::orlumet {

namespace {

// A SMART sample file's records, cut to the columns the module reads.
py::object read_smart_file(const py::module_& mod, py::handle path) {
  py::object table = mod.attr("pd").attr("read_csv")(path, py::arg("low_memory") = false);
  return get_item(table, mod.attr("FEATURE_COL"));
}

// Prepared, with its features: the table and its disks before the cut to the
// latest records of each.
py::object prepare(const py::module_& mod, py::handle data, py::handle param) {
  py::object prepared = mod.attr("data_process")(data, mod.attr("FEATURE_COL"));
  return mod.attr("feature_generation")(prepared, mod.attr("FEATURE_SMART_COL"), param);
}

py::list disks_of(const py::module_& mod, py::handle table) {
  return py::list(get_item(table, mod.attr("SN_COL_NAME")).attr("unique")());
}

py::object latest_records(const py::module_& mod, py::handle table, py::handle param) {
  return table.attr("groupby")(mod.attr("SN_COL_NAME"))
      .attr("tail")(get_item(param, mod.attr("DATA_TAIL")));
}

// The training chain shared by both training operations, from the table as
// read (or merged) on.
void train(const py::module_& mod, py::object data, py::handle raw_data, py::handle model_path,
           py::handle param) {
  data = prepare(mod, data, param);
  py::list sn = disks_of(mod, data);
  data = latest_records(mod, data, param);
  log_info(mod, "after data preprocessing");
  log_info(mod, data);
  mod.attr("train_predict")(sn, data, raw_data, model_path, param);
}

py::object fault_train_impl(const Call& c) {
  const py::module_& mod = c.mod;
  py::handle data_path = c[0];
  py::handle model_path = c[1];
  py::handle param = c[2];

  probe_output(mod, model_path);
  py::object data = read_smart_file(mod, data_path);
  log_info(mod, "raw data");
  log_info(mod, data);
  py::object raw_data = data.attr("copy")();
  train(mod, data, raw_data, model_path, param);
  return py::none();
}

py::object fault_update_impl(const Call& c) {
  const py::module_& mod = c.mod;
  py::handle data_path = c[0];
  py::handle old_model_path = c[1];
  py::handle new_model_path = c[2];
  py::handle param = c[3];

  probe_output(mod, new_model_path);
  py::object data = read_smart_file(mod, data_path);
  // The stored classifier and parameter set are read and not used: the
  // update trains anew with its own call's parameter set.
  std::vector<py::object> bundle = read_bundle(mod, old_model_path);
  py::object old_raw_data = bundle[1];
  log_info(mod, "old raw data");
  log_info(mod, old_raw_data);

  py::list parts;
  parts.append(data);
  parts.append(old_raw_data);
  data = mod.attr("pd").attr("concat")(parts).attr("reset_index")(py::arg("drop") = true);
  old_raw_data = data.attr("copy")();
  log_info(mod, "new raw data");
  log_info(mod, data);
  train(mod, data, old_raw_data, new_model_path, param);
  return py::none();
}

py::object fault_predict_impl(const Call& c) {
  const py::module_& mod = c.mod;
  py::handle data_path = c[0];
  py::handle model_path = c[1];

  py::object path = mod.attr("os").attr("path").attr("join")(model_path);
  std::vector<py::object> bundle = read_bundle(mod, path);
  py::object model = bundle[0];
  py::object param = bundle[2];

  py::object test_data = read_smart_file(mod, data_path);
  log_info(mod, "raw test data");
  log_info(mod, test_data);
  test_data = prepare(mod, test_data, param);
  log_info(mod, "after data preprocessing");
  log_info(mod, test_data);
  py::list test_sn = disks_of(mod, test_data);
  test_data = latest_records(mod, test_data, param);
  log_info(mod, test_data);
  log_info(mod, "test_sn %d", py::len(test_sn));

  py::object x_test = feature_matrix(mod, test_data);

  py::object predict_result = mod.attr("predict")(x_test, model);
  py::object alerts = mod.attr("get_disk_alert_disk")(predict_result, test_data, param);
  py::object alert_sn_list = get_item(alerts, py::int_(0));
  log_info(mod, "alert_sn_list");
  log_info(mod, alert_sn_list);
  return alert_sn_list;
}

}  // namespace

const FunctionDef kFaultTrain{"fault_train", {"data_path", "model_path", "param"}, 2,
                              &fault_train_impl, kFaultTrainDoc};
const FunctionDef kFaultUpdate{"fault_update",
                               {"data_path", "old_model_path", "new_model_path", "param"}, 3,
                               &fault_update_impl, kFaultUpdateDoc};
const FunctionDef kFaultPredict{"fault_predict", {"data_path", "model_path"}, 2,
                                &fault_predict_impl, kFaultPredictDoc};

}  // namespace hdd::orlumet
