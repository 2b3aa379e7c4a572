// extract_same_element(list1, list2) and get_alert_result(...): the
// disk-level confusion matrix and quality figures of a trained classifier,
// written to the log.
#include <cmath>
#include <limits>

#include "hdd/common/py_helpers.h"
#include "hdd/orlumet/bindings.h"

namespace hdd::orlumet {

namespace {

// Compares the alerted and non-alerted disks with the known bad and good ones as sets, derives
// four counts, and turns them into percentages and fractions. The figures leave only through the
// log; the caller gets None. NaN marks a figure whose denominator is 0 and is carried on to the
// log and the warnings.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// PySet_New returns a new reference, which the steal takes over, or null with a Python error set,
// as for an unhashable element. Duplicates collapse here, so counts are of distinct disks.
py::set as_set(py::handle values) {
  PyObject* s = PySet_New(values.ptr());
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::set>(s);
}

py::list difference(py::handle a, py::handle b) {
  py::object d = as_set(a).attr("difference")(as_set(b));
  return py::list(d);
}

py::object extract_same_element_impl(const Call& c) {
  py::set set1 = as_set(c[0]);
  py::set set2 = as_set(c[1]);
  return py::list(set1.attr("intersection")(set2));
}

py::object get_alert_result_impl(const Call& c) {
  py::handle alert_sn_list = c[0];
  py::handle non_alert_sn_list = c[1];
  py::handle test_bad_list = c[2];
  py::handle test_good_list = c[3];
  // Looked up on the module at each call, so a function rebound under that name is the one used.
  py::object extract = c.mod.attr("extract_same_element");

  py::object tp_sn_list = extract(alert_sn_list, test_bad_list);
  const auto tp = static_cast<long long>(py::len(tp_sn_list));
  // An alerted disk outside test_bad_list counts as fp even if test_good_list lacks it too.
  // Alerted a, b, b against bad a, c gives tp 1, fp 1.
  const auto fp = static_cast<long long>(py::len(difference(alert_sn_list, tp_sn_list)));
  py::object tn_sn_list = extract(non_alert_sn_list, test_good_list);
  const auto tn = static_cast<long long>(py::len(tn_sn_list));
  const auto fn = static_cast<long long>(py::len(difference(non_alert_sn_list, tn_sn_list)));
  py::list alert_confusion_matrix;
  for (long long v : {tn, fp, fn, tp}) alert_confusion_matrix.append(v);

  log_info(c.mod, "confusion_matrix [tn, fp, fn, tp]");
  log_info(c.mod, alert_confusion_matrix);
  log_info(c.mod, "*********** statistics based on test disks ************");

  auto ratio = [](long long num, long long den) {
    return static_cast<double>(num) / static_cast<double>(den);
  };
  double precision = kNaN;
  if (tp + fp != 0) {
    // Scaled to percent before dividing: tp 3 and fp 1 give 300 / 4 = 75.
    precision = ratio(100 * tp, tp + fp);
  } else {
    log_info(c.mod, "precision can not be calculated due to tp and fp are both zeroes! ");
  }
  double recall = kNaN;
  if (tp + fn != 0) {
    recall = ratio(100 * tp, tp + fn);
  } else {
    log_info(c.mod, "recall can not be calculated due to tp and fn are both zeroes! ");
  }
  double fpr = kNaN;
  if (fp + tn != 0) {
    fpr = ratio(100 * fp, fp + tn);
  } else {
    log_info(c.mod, "FPR can not be calculated due to fp and tn are both zeroes! ");
  }
  // A NaN sum is not 0: f1 then comes out NaN without a line of its own.
  double f1 = kNaN;
  if (precision + recall != 0) {
    // Both inputs are percentages, so the final 100 makes f1 a fraction: 75 and 60 give about
    // 0.667.
    f1 = 2 * (precision * recall) / (precision + recall) / 100;
  } else {
    log_info(c.mod, "F1 score can not be calculated due to precision + recall equal to zero! ");
  }
  double accuracy = kNaN;
  if (tp + tn + fp + fn != 0) {
    accuracy = ratio(tp + tn, tp + tn + fp + fn);
  } else {
    log_info(c.mod, "accuracy can not be calculated due to tp, tn, fp, fn are all zeroes! ");
  }

  log_info(c.mod, "precision: %f%%", precision);
  log_info(c.mod, "recall: %f%%", recall);
  log_info(c.mod, "FPR: %f%%", fpr);
  log_info(c.mod, "f1 score: %f", f1);
  log_info(c.mod, "accuracy: %f", accuracy);
  // NaN fails every ordered comparison, hence the explicit test.
  if (std::isnan(recall) || recall <= 60) {
    log_warning(c.mod, "The model recall rate is too low for prediction!");
  }
  // fpr is in percent: 1 false alarm among 200 good disks is 0.5 and warns.
  if (std::isnan(fpr) || fpr >= 0.5) {
    log_warning(c.mod, "The model FPR is too high for prediction!");
  }
  return py::none();
}

}  // namespace

const FunctionDef kExtractSameElement{"extract_same_element", {"list1", "list2"}, 2,
                                      &extract_same_element_impl};
const FunctionDef kGetAlertResult{
    "get_alert_result",
    {"alert_sn_list", "non_alert_sn_list", "test_bad_list", "test_good_list"},
    4,
    &get_alert_result_impl};

}  // namespace hdd::orlumet
