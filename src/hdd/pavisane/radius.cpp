// The scan radius: model_training over the whole file, the 60th percentile of
// the training windows' radii, and train_swhc for one window (native).
#include <string>

#include "hdd/common/errors.h"
#include "hdd/common/numpy_views.h"
#include "hdd/common/py_helpers.h"
#include "hdd/pavisane/bindings.h"
#include "hdd/pavisane/window_view.h"

namespace hdd::pavisane {

namespace {

double number(py::handle value) {
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// A window whose memory the kernel cannot address (another dtype, or odd
// strides): the cut and the zeros go through NumPy on the caller's array,
// and the radius is taken from a float64 copy of the kept rows.
double radius_through_numpy(const py::module_& mod, const py::array& array, double valid_factor) {
  py::object np = mod.attr("np");
  const char kind = array.dtype().kind();
  py::object missing = np.attr("isnan")(array);  // NumPy's error for values that are not numbers
  py::object gap_rows = array.ndim() == 1 ? missing : missing.attr("all")(py::arg("axis") = 1);
  py::object gaps = np.attr("flatnonzero")(gap_rows);
  const py::ssize_t rows = py::len(gaps) != 0 ? py::cast<py::ssize_t>(gaps[py::int_(0)])
                                              : array.shape(0);
  py::object up_to(py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(rows).ptr(), nullptr)));
  py::object kept = get_item(array, up_to);
  py::object kept_missing = get_item(missing, up_to);
  if (truth(kept_missing.attr("any")())) set_item(kept, kept_missing, py::int_(0));
  if (array.ndim() == 1) raise(PyExc_ValueError, "Expected 2D array, got 1D array instead");
  if (kind == 'c') raise(PyExc_ValueError, "Complex data not supported");
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    raise(PyExc_TypeError, "the window does not hold numbers");
  }
  DoubleArray copy = as_doubles(np.attr("ascontiguousarray")(kept, py::arg("dtype") = "float64"));
  radius::Window w{copy.mutable_data(), static_cast<std::size_t>(copy.shape(0)),
                   static_cast<std::size_t>(copy.shape(1)), copy.shape(1), 1};
  return radius::window_radius(w, w.rows, valid_factor);
}

py::object train_swhc_impl(const Call& c) {
  const double valid_factor = number(c[1]);
  py::object np = c.mod.attr("np");
  py::array array = py::isinstance<py::array>(c[0]) ? py::reinterpret_borrow<py::array>(c[0])
                                                    : py::array(np.attr("asarray")(c[0]));
  if (array.ndim() == 0) raise(PyExc_IndexError, "tuple index out of range");
  if (array.ndim() > 2) {
    raise(PyExc_ValueError, ("Expected 2D array, got " + std::to_string(array.ndim()) + "D array instead").c_str());
  }
  if (std::optional<radius::Window> w = window_of(array)) {
    const std::size_t rows = radius::rows_before_gap(*w);
    zero_missing_in_place(array, *w, rows);
    if (array.ndim() == 1) raise(PyExc_ValueError, "Expected 2D array, got 1D array instead");
    return py::float_(radius::window_radius(*w, rows, valid_factor));
  }
  return py::float_(radius_through_numpy(c.mod, array, valid_factor));
}

py::object get_slow_disk_detect_train_model_impl(const Call& c) {
  py::list eps_list;
  py::object windows = c.mod.attr("get_sub_data_set_slidewindow")(c[0], c[1], c[2]);
  py::object train_swhc = c.mod.attr("train_swhc");
  for (py::handle window : windows) eps_list.append(train_swhc(window, c[3]));
  return c.mod.attr("np").attr("percentile")(eps_list, 60);
}

py::object model_training_impl(const Call& c) {
  const py::module_& mod = c.mod;
  py::handle param = c[1];
  py::object train_data = mod.attr("get_train_data")(c[0]);
  py::object width = get_item(param, mod.attr("DETECTION_WINDOW"));
  py::object step = get_item(param, mod.attr("SLIDE_WINDOW"));
  py::object factor = get_item(param, mod.attr("VALID_FACTOR_DEFAULT"));
  py::object model = mod.attr("get_slow_disk_detect_train_model")(train_data, width, step, factor);
  py::object minimum = get_item(param, mod.attr("TRAIN_MODEL_MIN"));
  const int too_low = PyObject_RichCompareBool(model.ptr(), minimum.ptr(), Py_LT);
  if (too_low < 0) throw py::error_already_set();
  if (too_low == 1) {
    log_warning(mod, "Model is too low, set model with %s.", mod.attr("TRAIN_MODEL_MIN"));
    model = minimum;
  }
  return py::module_::import("builtins").attr("round")(model, 8);
}

}  // namespace

const FunctionDef kTrainSwhc{"train_swhc", {"data", "valid_factor"}, 2, &train_swhc_impl};
const FunctionDef kGetSlowDiskDetectTrainModel{
    "get_slow_disk_detect_train_model",
    {"train_data", "detection_window", "slide_window", "valid_factor"},
    4,
    &get_slow_disk_detect_train_model_impl};
const FunctionDef kModelTraining{"model_training", {"train_file", "param"}, 2, &model_training_impl,
                                 "Derive the scan radius from a disk sample file."};

}  // namespace hdd::pavisane
