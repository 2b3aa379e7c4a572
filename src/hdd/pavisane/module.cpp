// Entry and body of the slow-disk module `pavisane`.
#include "hdd/common/args_check.h"
#include "hdd/common/log_file.h"
#include "hdd/common/module_init.h"
#include "hdd/pavisane/bindings.h"
#include "hdd/pavisane/docstrings.h"

namespace hdd {

// Every operation of this module takes a parameter set.
bool wrapper_supplies_default_param(py::handle) { return true; }

const char* wrapper_type_name() { return "pavisane.wrapper"; }

}  // namespace hdd

namespace hdd::pavisane {

namespace {

// The module's functions reach libraries, constants and each other as attributes of this module,
// looked up when they run, so the names bound here must match the strings they use, such as
// "DBSCAN" or "DETECTION_WINDOW".
void body(py::module_ mod) {
  // The definition carries no documentation text; the body gives it.
  mod.attr("__doc__") = kModuleDoc;
  py::list all;
  all.append("slow_detect");
  mod.attr("__all__") = all;

  bind_import(mod, "stat", "stat");
  bind_import(mod, "os", "os");
  bind_import(mod, "math", "math");
  bind_import(mod, "logging", "logging");
  bind_import(mod, "inspect", "inspect");
  bind_import(mod, "functools", "functools");
  bind_import(mod, "spatial", "scipy.spatial");
  bind_import(mod, "pd", "pandas");
  // np must be bound before the seterr call that follows the imports.
  bind_import(mod, "np", "numpy");
  bind_import(mod, "DBSCAN", "sklearn.cluster", "DBSCAN");
  bind_import(mod, "PCA", "sklearn.decomposition", "PCA");

  // For the importing thread, from now on: divisions by zero give infinities
  // and invalid operations NaN, without a warning.
  mod.attr("np").attr("seterr")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore");

  // These attributes hold the keys of the parameter dict: the detection reads its window width as
  // param[DETECTION_WINDOW]. They must be set before the defaults, which are keyed by them.
  mod.attr("PARAM") = "param";
  mod.attr("DETECT_POINTS") = "detect_points";
  mod.attr("VALID_FACTOR_DEFAULT") = "valid_factor_default";
  mod.attr("DETECTION_WINDOW") = "detection_window";
  mod.attr("SLIDE_WINDOW") = "slide_window";
  mod.attr("TRAIN_MODEL_MIN") = "train_model_min";
  mod.attr("LOG_FILE") = "log_file";

  py::dict defaults;
  defaults[mod.attr("DETECT_POINTS")] = 120;
  defaults[mod.attr("VALID_FACTOR_DEFAULT")] = 1.0;
  // With width 5, detect_start gives 120 / 5 - ceil(24 / 5) = 24 - 5 = 19, so
  // slow_disk_anomaly_detection examines windows from index 19 on.
  defaults[mod.attr("DETECTION_WINDOW")] = 5;
  defaults[mod.attr("SLIDE_WINDOW")] = 5;
  // The floor that model_training puts under the scan radius: a percentile of 0.21 is replaced by
  // 0.3.
  defaults[mod.attr("TRAIN_MODEL_MIN")] = 0.3;
  defaults[mod.attr("LOG_FILE")] = "/var/log/calderwyn.log";
  mod.attr("DEFAULT_PARAM") = defaults;

  bind_logger(mod);

  define_function<kSwitchLogFile>(mod);
  mod.attr("EXEC_STR") = "param %s key out of range!";
  define_function<kParamCheck>(mod);
  define_function<kArgsCheck>(mod);
  // The one function here defined through define_operation, and the one name listed in __all__.
  define_operation<kSlowDetect>(mod);
  define_function<kProcessCsv>(mod);
  define_function<kModelTraining>(mod);
  define_function<kGetSlowDiskDetectTrainModel>(mod);
  define_function<kGetTrainData>(mod);
  define_function<kTrainSwhc>(mod);
  define_function<kResultRecord>(mod);
  define_function<kSmoothDfFinal>(mod);
  define_function<kRunSwhc>(mod);
  define_function<kSlowDiskAnomalyDetection>(mod);
  define_function<kGetAnomalyList>(mod);
  define_function<kGetSubDataSetSlidewindow>(mod);
  define_function<kAnomalyDegree>(mod);
  define_function<kLoadTestData>(mod);
}

}  // namespace

}  // namespace hdd::pavisane

HDD_MODULE(pavisane, hdd::pavisane::body)
