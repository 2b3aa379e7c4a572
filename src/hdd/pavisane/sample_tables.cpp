// The disk sample file turned into the training table and the detection
// table, the smoothing between them, and the windows cut from either.
#include <string>

#include "hdd/common/errors.h"
#include "hdd/common/numpy_views.h"
#include "hdd/common/py_helpers.h"
#include "hdd/pavisane/bindings.h"
#include "hdd/pavisane/median_kernel.h"

namespace hdd::pavisane {

namespace {

py::object read_samples(const py::module_& mod, py::handle path) {
  return mod.attr("pd").attr("read_csv")(path, py::arg("index_col") = 0, py::arg("header") = py::none(),
                                         py::arg("low_memory") = false);
}

// The table turned, its former row labels first as "disk_name", rows
// numbered from 0.
py::object turned_with_names(const py::module_& mod, py::handle table) {
  py::object pd = mod.attr("pd");
  py::object turned = table.attr("T");
  // The labels' values, not the index object: an index read as the file's
  // first field carries a name, which the constructor would take as a column.
  py::dict name_col;
  name_col["disk_name"] = turned.attr("index").attr("to_numpy")();
  py::object names = pd.attr("DataFrame")(name_col);
  turned.attr("reset_index")(py::arg("drop") = true, py::arg("inplace") = true);
  py::list parts;
  parts.append(names);
  parts.append(turned);
  return pd.attr("concat")(parts, py::arg("axis") = 1);
}

py::object get_train_data_impl(const Call& c) {
  return turned_with_names(c.mod, read_samples(c.mod, c[0]));
}

// Whether every column holds plain NumPy numbers, which the native median
// takes as doubles just as pandas' rolling window does.
bool numeric_table(const py::module_& mod, py::handle df) {
  if (!is_instance(df, mod.attr("pd").attr("DataFrame"))) return false;
  py::object np_dtype = mod.attr("np").attr("dtype");
  for (py::handle dtype : df.attr("dtypes")) {
    if (!is_instance(dtype, np_dtype)) return false;
    const std::string kind = dtype.attr("kind").cast<std::string>();
    if (kind != "f" && kind != "i" && kind != "u" && kind != "b") return false;
  }
  return true;
}

py::object smooth_df_final_impl(const Call& c) {
  py::handle df = c[0];
  constexpr std::size_t kWindow = 5;
  df.attr("fillna")(0.2, py::arg("inplace") = true);
  if (!numeric_table(c.mod, df)) {
    return df.attr("rolling")(py::arg("window") = kWindow).attr("median")();
  }
  // Each disk's samples smoothed along the rows, one native pass per column,
  // into a block the new table keeps as it is.
  py::object np = c.mod.attr("np");
  DoubleArray values = as_doubles(np.attr("asarray")(df.attr("values"), py::arg("dtype") = "float64"));
  const auto rows = static_cast<std::size_t>(values.shape(0));
  const auto cols = static_cast<std::size_t>(values.shape(1));
  DoubleArray block({static_cast<py::ssize_t>(cols), static_cast<py::ssize_t>(rows)});
  const std::ptrdiff_t row_stride = values.strides(0) / static_cast<py::ssize_t>(sizeof(double));
  const std::ptrdiff_t col_stride = values.strides(1) / static_cast<py::ssize_t>(sizeof(double));
  for (std::size_t j = 0; j < cols; ++j) {
    median::rolling_median(values.data() + static_cast<std::ptrdiff_t>(j) * col_stride, row_stride,
                           rows, kWindow, block.mutable_data() + j * rows);
  }
  return c.mod.attr("pd").attr("DataFrame")(block.attr("T"), py::arg("index") = df.attr("index"),
                                            py::arg("columns") = df.attr("columns"),
                                            py::arg("copy") = false);
}

py::object load_test_data_impl(const Call& c) {
  py::object test_data = turned_with_names(c.mod, c[0].attr("copy")());
  test_data.attr("fillna")(0, py::arg("inplace") = true);
  py::object disk_names = get_item(test_data, py::str("disk_name"));
  return py::make_tuple(test_data, disk_names);
}

// A window width or step as an integer (anything with __index__).
Py_ssize_t whole_number(py::handle value) {
  if (!PyIndex_Check(value.ptr())) raise(PyExc_TypeError, "window width and step must be integers");
  const Py_ssize_t v = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::object get_sub_data_set_slidewindow_impl(const Call& c) {
  const Py_ssize_t width = whole_number(c[1]);
  const Py_ssize_t step = whole_number(c[2]);
  py::object every_row(py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)));
  py::object after_first(py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), nullptr, nullptr)));
  // One value matrix; every window is a view of it, so a cell written
  // through one window is seen by every window that shares it.
  py::object values = get_item(c[0].attr("iloc"), py::make_tuple(every_row, after_first)).attr("values");
  const Py_ssize_t columns = py::cast<Py_ssize_t>(values.attr("shape")[py::int_(1)]);
  if (step == 0) raise(PyExc_ZeroDivisionError, "division by zero");
  if (step < 0 || width < 1) raise(PyExc_ValueError, "window width and step must be positive");
  const Py_ssize_t count = columns / step;
  py::list windows;
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object cols = py::reinterpret_steal<py::object>(
        PySlice_New(py::int_(i * step).ptr(), py::int_(i * step + width).ptr(), nullptr));
    windows.append(get_item(values, py::make_tuple(every_row, cols)));
  }
  return windows;
}

}  // namespace

const FunctionDef kGetTrainData{"get_train_data", {"train_file"}, 1, &get_train_data_impl};
const FunctionDef kSmoothDfFinal{"smooth_df_final", {"df"}, 1, &smooth_df_final_impl,
                                 "Fill missing samples with 0.2, then take the running median "
                                 "of five samples along each disk."};
const FunctionDef kLoadTestData{"load_test_data", {"df"}, 1, &load_test_data_impl};
const FunctionDef kGetSubDataSetSlidewindow{"get_sub_data_set_slidewindow",
                                            {"df", "detection_window", "slidewindows"}, 3,
                                            &get_sub_data_set_slidewindow_impl};

}  // namespace hdd::pavisane
