// The scan radius: model_training over the whole file, the 60th percentile of
// the training windows' radii, and train_swhc for one window (native).
#include <optional>
#include <string>
#include <utility>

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

py::object slice_to(py::ssize_t stop) {
  return steal(PySlice_New(nullptr, py::int_(stop).ptr(), nullptr));
}

// Cuts the window at its first all-missing row and zeroes the missing values
// of the rows it keeps, in the caller's array; returns the kept rows as a
// view of it. Through the kernel where it can address the memory, through
// NumPy otherwise (its own error for values that are not numbers); a row is
// all missing when every value under it is.
py::object cut_and_zero(const py::module_& mod, const py::array& array) {
  if (std::optional<radius::Window> w = window_of(array)) {
    const std::size_t rows = radius::rows_before_gap(*w);
    zero_missing_in_place(array, *w, rows);
    return get_item(array, slice_to(static_cast<py::ssize_t>(rows)));
  }
  py::object np = mod.attr("np");
  py::object missing = np.attr("isnan")(array);
  py::list below;
  for (py::ssize_t d = 1; d < array.ndim(); ++d) below.append(d);
  py::object gap_rows = missing.attr("all")(py::arg("axis") = py::tuple(below));
  py::object gaps = np.attr("flatnonzero")(gap_rows);
  const py::ssize_t rows = py::len(gaps) != 0 ? py::cast<py::ssize_t>(gaps[py::int_(0)])
                                              : array.shape(0);
  py::object kept = get_item(array, slice_to(rows));
  py::object kept_missing = get_item(missing, slice_to(rows));
  if (truth(kept_missing.attr("any")())) set_item(kept, kept_missing, py::int_(0));
  return kept;
}

// The kept rows when the kernel can measure them: two dimensions of real
// numbers, at least two rows and two columns, every value finite. Returns
// the window and the array that holds its memory (the caller's own, or a
// float64 copy).
std::optional<std::pair<radius::Window, py::array>> measurable(const py::module_& mod, py::handle kept) {
  py::array array = py::reinterpret_borrow<py::array>(kept);
  const char kind = array.dtype().kind();
  if (array.ndim() != 2 || (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')) return std::nullopt;
  std::optional<radius::Window> w = window_of(array);
  if (!w) {
    array = as_doubles(mod.attr("np").attr("ascontiguousarray")(array, py::arg("dtype") = "float64"));
    w = window_of(array);
  }
  if (!radius::measurable(*w, w->rows)) return std::nullopt;
  return std::make_pair(*w, array);
}

// A window the kernel does not measure goes to the projection that the
// radius is defined by, whose own error ends the call. Should the library
// take it after all (it takes dates, for one), the radius follows from its
// points through the same libraries: distances, spreads, ties, the farthest
// distance from a central point.
py::object library_radius(const py::module_& mod, py::handle kept, double valid_factor) {
  py::object np = mod.attr("np");
  py::object newx = mod.attr("PCA")(py::arg("n_components") = 2).attr("fit_transform")(kept);
  py::object cdist = mod.attr("spatial").attr("distance").attr("cdist");
  py::object distances = cdist(newx, newx, "euclidean");
  py::object p_list = np.attr("percentile")(distances, 75, py::arg("axis") = 1);
  const double smallest = number(np.attr("min")(p_list));
  const double largest = number(np.attr("max")(distances));
  const py::array window = py::reinterpret_borrow<py::array>(kept);
  const auto cols = static_cast<std::size_t>(window.ndim() == 2 ? window.shape(1) : 1);
  const double tie = radius::tie_tolerance(py::len(p_list), cols, largest);
  py::object central = steal(PyObject_RichCompare(p_list.ptr(), py::float_(smallest + tie).ptr(), Py_LE));
  return py::float_(valid_factor * number(np.attr("max")(get_item(distances, central))));
}

py::object train_swhc_impl(const Call& c) {
  const double valid_factor = number(c[1]);
  py::object np = c.mod.attr("np");
  py::array array = py::isinstance<py::array>(c[0]) ? py::reinterpret_borrow<py::array>(c[0])
                                                    : py::array(np.attr("asarray")(c[0]));
  if (array.ndim() == 0) raise(PyExc_IndexError, "tuple index out of range");
  py::object kept = cut_and_zero(c.mod, array);
  if (auto window = measurable(c.mod, kept)) {
    return py::float_(radius::window_radius(window->first, window->first.rows, valid_factor));
  }
  return library_radius(c.mod, kept, valid_factor);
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
