// Entry and body of the fault-prediction module `orlumet`.
#include "hdd/common/args_check.h"
#include "hdd/common/log_file.h"
#include "hdd/common/module_init.h"
#include "hdd/common/py_helpers.h"
#include "hdd/orlumet/bindings.h"
#include "hdd/orlumet/columns.h"
#include "hdd/orlumet/docstrings.h"

namespace hdd {

// True for every function but fault_predict, which takes no param: it uses the parameter set
// stored in the model file.
bool wrapper_supplies_default_param(py::handle func) {
  return !equals(func.attr("__name__"), py::str("fault_predict"));
}

const char* wrapper_type_name() { return "orlumet.wrapper"; }

}  // namespace hdd

namespace hdd::orlumet {

namespace {

void body(py::module_ mod) {
  // The definition carries no documentation text; the body gives it.
  mod.attr("__doc__") = kModuleDoc;
  py::list all;
  for (const char* name : {"fault_train", "fault_update", "fault_predict"}) all.append(name);
  mod.attr("__all__") = all;

  // The code behind the operations fetches pandas, NumPy, os, pickle and sample as attributes of
  // this module, so the names bound here must match those lookups.
  bind_import(mod, "os", "os");
  bind_import(mod, "stat", "stat");
  bind_import(mod, "logging", "logging");
  bind_import(mod, "functools", "functools");
  bind_import(mod, "inspect", "inspect");
  bind_import(mod, "sample", "random", "sample");
  bind_import(mod, "pickle", "pickle");
  bind_import(mod, "pd", "pandas");
  bind_import(mod, "np", "numpy");
  bind_import(mod, "RandomForestClassifier", "sklearn.ensemble", "RandomForestClassifier");

  auto text = [](std::string_view s) { return py::str(s.data(), s.size()); };
  mod.attr("SN_COL_NAME") = text(kSerialColumn);
  mod.attr("TIME_COL_NAME") = text(kTimeColumn);
  mod.attr("FAULT_COL_NAME") = text(kFaultColumn);
  mod.attr("CNT_COL_NAME") = "count";

  mod.attr("PARAM") = "param";
  mod.attr("IS_DIFF_FEATURE") = "is_diff_feature";
  mod.attr("IS_DIFF_ROLL_SUM_FEATURE") = "is_diff_roll_sum_feature";
  mod.attr("ALERT_THRESHOLD") = "alert_threshold";
  mod.attr("LONG_PERIOD") = "long_period";
  mod.attr("TRAIN_DATA") = "train_data";
  mod.attr("DATA_TAIL") = "data_tail";
  mod.attr("LOG_FILE") = "log_file";

  // Keyed by the constants' values, so a parameter set holds "train_data", not "TRAIN_DATA".
  py::dict defaults;
  defaults[mod.attr("IS_DIFF_FEATURE")] = true;
  defaults[mod.attr("IS_DIFF_ROLL_SUM_FEATURE")] = true;
  defaults[mod.attr("ALERT_THRESHOLD")] = 3;
  defaults[mod.attr("LONG_PERIOD")] = 14;
  // Share of the disks to train on, cut to a whole number: 10 disks give 8 to train and 2 to test,
  // while a single disk gives 0 and train_predict raises.
  defaults[mod.attr("TRAIN_DATA")] = 0.8;
  defaults[mod.attr("DATA_TAIL")] = 20;
  defaults[mod.attr("LOG_FILE")] = "/var/log/calderwyn.log";
  mod.attr("DEFAULT_PARAM") = defaults;

  bind_logger(mod);

  py::list smart;
  for (std::string_view name : kSmartColumns) smart.append(text(name));
  mod.attr("FEATURE_SMART_COL") = smart;
  // read_smart_file cuts a table to these columns in this order; data_process drops rows with a
  // gap in any of them and turns all but serial and time into floats, the fault column included.
  py::list feature_col;
  feature_col.append(mod.attr("SN_COL_NAME"));
  feature_col.append(mod.attr("TIME_COL_NAME"));
  feature_col.append(mod.attr("FAULT_COL_NAME"));
  for (py::handle name : smart) feature_col.append(name);
  mod.attr("FEATURE_COL") = feature_col;

  // The operations reach data_process, feature_generation, predict and train_predict through
  // module attributes, so rebinding one changes what they run.
  define_function<kExtractSameElement>(mod);
  define_function<kDataProcess>(mod);
  define_function<kFeatureGeneration>(mod);
  define_function<kGetDiskAlertDisk>(mod);
  define_function<kGetAlertResult>(mod);
  define_function<kPredict>(mod);
  define_function<kSwitchLogFile>(mod);
  // train_predict fills in the key name when either side of its split is empty: "param train_data
  // key out of range!".
  mod.attr("EXEC_STR") = "param %s key out of range!";
  define_function<kParamCheck>(mod);
  define_function<kArgsCheck>(mod);
  define_function<kTrainPredict>(mod);
  define_operation<kFaultTrain>(mod);
  define_operation<kFaultUpdate>(mod);
  define_operation<kFaultPredict>(mod);
}

}  // namespace

}  // namespace hdd::orlumet

HDD_MODULE(orlumet, hdd::orlumet::body)
