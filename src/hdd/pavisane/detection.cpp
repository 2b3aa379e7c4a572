// slow_detect and the detection behind it: the file's windows from
// detect_start on, clustered with the scan radius, and the disks that stand
// alone in at least one of them.
#include "hdd/common/errors.h"
#include "hdd/common/output_file.h"
#include "hdd/common/py_helpers.h"
#include "hdd/pavisane/bindings.h"
#include "hdd/pavisane/docstrings.h"

namespace hdd::pavisane {

namespace {

// The first window examined: the leading ones cover the start of the
// samples, which the running median has not settled on yet.
py::object detect_start(const py::module_& mod, py::handle width) {
  py::object long_span = steal(PyNumber_TrueDivide(py::int_(120).ptr(), width.ptr()));
  py::object short_span = steal(PyNumber_TrueDivide(py::int_(24).ptr(), width.ptr()));
  py::object rounded_up = mod.attr("math").attr("ceil")(short_span);
  return py::int_(steal(PyNumber_Subtract(long_span.ptr(), rounded_up.ptr())));
}

py::object slow_disk_anomaly_detection_impl(const Call& c) {
  const py::module_& mod = c.mod;
  py::handle model = c[0];
  py::handle disk_names = c[1];
  py::handle test_data = c[2];
  py::handle param = c[3];
  py::object width = get_item(param, mod.attr("DETECTION_WINDOW"));
  py::object step = get_item(param, mod.attr("SLIDE_WINDOW"));

  py::list test_datasets = mod.attr("get_sub_data_set_slidewindow")(test_data, width, step);
  py::object start = detect_start(mod, width);
  py::dict anomaly_list;
  for (py::handle ident : disk_names) {
    py::list entry;
    entry.append(py::list());
    entry.append(py::list());
    anomaly_list[ident] = entry;
  }

  py::object run_swhc = mod.attr("run_swhc");
  py::object get_anomaly_list = mod.attr("get_anomaly_list");
  py::object np = mod.attr("np");
  py::object test_count = start;
  const auto first = py::cast<Py_ssize_t>(start);
  for (Py_ssize_t k = first; k < static_cast<Py_ssize_t>(test_datasets.size()); ++k) {
    py::str label(steal(PyNumber_Multiply(test_count.ptr(), step.ptr())));
    py::tuple clustered = run_swhc(model, 1, test_datasets[static_cast<std::size_t>(k)]);
    py::object labels = clustered[1];
    // Labels run from 0, so they sum to 0 exactly when the window is one cluster.
    const int several = PyObject_RichCompareBool(np.attr("sum")(labels).ptr(), py::int_(0).ptr(), Py_GT);
    if (several < 0) throw py::error_already_set();
    if (several == 1) get_anomaly_list(anomaly_list, disk_names, label, labels, clustered[0]);
    test_count = test_count + py::int_(1);
  }

  py::list result;
  for (py::handle ident : disk_names) {
    py::object windows = get_item(get_item(anomaly_list, ident), py::int_(0));
    if (py::len(windows) != 0) result.append(ident);
  }
  return result;
}

py::object process_csv_impl(const Call& c) {
  const py::module_& mod = c.mod;
  py::handle model = c[0];
  py::handle result_path = c[2];
  py::handle param = c[3];
  py::object os = mod.attr("os");
  py::object pd = mod.attr("pd");

  py::object data_file = os.attr("path").attr("realpath")(c[1]);
  py::object file_name = py::tuple(os.attr("path").attr("split")(data_file))[1];
  py::object df = pd.attr("read_csv")(data_file, py::arg("index_col") = 0, py::arg("header") = py::none(),
                                      py::arg("low_memory") = false);
  py::object samples = df.attr("shape")[py::int_(1)];
  const int too_few = PyObject_RichCompareBool(samples.ptr(), get_item(param, mod.attr("DETECT_POINTS")).ptr(), Py_LT);
  if (too_few < 0) throw py::error_already_set();
  if (too_few == 1) raise(PyExc_Exception, "SlowDiskDetection input disk data invalid, skip this detection.");

  py::object df_all = df.attr("T");
  df_all.attr("reset_index")(py::arg("drop") = true, py::arg("inplace") = true);
  // The disks of the file's last two rows take no part in the detection.
  py::object keep = get_item(df_all.attr("columns"),
                             py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(-2).ptr(), nullptr)));
  df_all = pd.attr("DataFrame")(df_all, py::arg("columns") = keep);
  df = py::none();  // the tables before the detection table are not needed again
  py::object smoothed = mod.attr("smooth_df_final")(df_all);
  df_all = py::none();
  py::tuple loaded = mod.attr("load_test_data")(smoothed);
  smoothed = py::none();
  py::object disk_id_list = mod.attr("slow_disk_anomaly_detection")(model, loaded[1], loaded[0], param);
  const Py_ssize_t slow_disk_count = py::len(disk_id_list);
  if (slow_disk_count != 0) {
    log_info(mod, "DBSCAN algorithm detected abnormal disk. Detected file: %s", file_name);
  } else {
    log_info(mod, "DBSCAN algorithm detected no abnormal disk.");
  }
  mod.attr("result_record")(slow_disk_count, disk_id_list, result_path);
  return py::none();
}

py::object slow_detect_impl(const Call& c) {
  // A result path the write would refuse is refused before the detection.
  output_target(c.mod, c[1]);
  py::object model = c.mod.attr("model_training")(c[0], c[2]);
  c.mod.attr("process_csv")(model, c[0], c[1], c[2]);
  return py::none();
}

}  // namespace

const FunctionDef kSlowDetect{"slow_detect", {"data_path", "result_path", "param"}, 2, &slow_detect_impl,
                              kSlowDetectDoc};
const FunctionDef kProcessCsv{"process_csv", {"model", "data_file", "result_path", "param"}, 4,
                              &process_csv_impl,
                              "Detect the slow disks of a disk sample file with the given scan "
                              "radius and write the result file."};
const FunctionDef kSlowDiskAnomalyDetection{"slow_disk_anomaly_detection",
                                            {"model", "disk_names", "test_data", "param"}, 4,
                                            &slow_disk_anomaly_detection_impl};

}  // namespace hdd::pavisane
