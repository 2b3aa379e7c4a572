// One detection window: density clustering of its disks, the anomaly degree
// of every disk, and the record of the disks that stand alone.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "hdd/common/errors.h"
#include "hdd/common/numpy_views.h"
#include "hdd/common/py_helpers.h"
#include "hdd/pavisane/bindings.h"
#include "hdd/pavisane/window_view.h"

namespace hdd::pavisane {

namespace {

// Labels of clusters, when they are integers as the clustering gives them.
std::optional<Int64Array> integer_labels(const py::module_& mod, py::handle labels) {
  py::array array = py::array(mod.attr("np").attr("asarray")(labels));
  // Only a one-dimensional signed or unsigned integer array qualifies; floats, strings, booleans
  // or a nested array send the callers to their generic branches.
  const char kind = array.dtype().kind();
  if (array.ndim() != 1 || (kind != 'i' && kind != 'u')) return std::nullopt;
  return as_int64(mod.attr("np").attr("asarray")(array, py::arg("dtype") = "int64"));
}

// Returns the zeroed data, the labels and a dict from label to row positions.
// slow_disk_anomaly_detection hands the returned data on to get_anomaly_list, so the projection
// there sees the same zeros as the clustering.
py::object run_swhc_impl(const Call& c) {
  py::handle eps = c[0];
  py::handle min_samples = c[1];
  py::object data = py::reinterpret_borrow<py::object>(c[2]);
  py::object np = c.mod.attr("np");

  std::optional<radius::Window> w;
  if (py::isinstance<py::array>(data)) w = window_of(py::reinterpret_borrow<py::array>(data));
  if (w) {
    // Every row is kept, unlike in train_swhc, which cuts at the first all-missing row: position i
    // in the labels must still mean disk i. The zeros are written into the caller's array.
    zero_missing_in_place(py::reinterpret_borrow<py::array>(data), *w, w->rows);
  } else {
    py::object missing = np.attr("isnan")(data);
    if (truth(np.attr("any")(missing))) set_item(data, missing, py::int_(0));
  }

  // DBSCAN counts a point as its own neighbour, so with min_samples 1, as
  // slow_disk_anomaly_detection passes, every row is a core point and no label is -1. That is what
  // lets the caller read a label sum of 0 as a single cluster.
  py::object clusterer = c.mod.attr("DBSCAN")(eps, py::arg("min_samples") = min_samples);
  clusterer.attr("fit")(data);
  py::object labels = clusterer.attr("labels_");

  // Row positions per label, the labels in the order they first occur.
  py::dict cluster_dict;
  if (std::optional<Int64Array> ints = integer_labels(c.mod, labels)) {
    std::unordered_map<std::int64_t, py::list> rows;
    // The hash map has no useful order, so first occurrences are kept here: labels 0, 2, 0, 1 give
    // the dict {0: [0, 2], 2: [1], 1: [3]}.
    std::vector<std::int64_t> order;
    const std::span<const std::int64_t> v = view(*ints);
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto [it, fresh] = rows.try_emplace(v[i]);
      if (fresh) order.push_back(v[i]);
      it->second.append(py::int_(i));
    }
    for (std::int64_t label : order) cluster_dict[py::int_(label)] = rows[label];
  } else {
    Py_ssize_t i = 0;
    for (py::handle label : labels) {
      if (!cluster_dict.contains(label)) cluster_dict[label] = py::list();
      // py::list around an existing list shares it and makes no copy, so the append reaches the
      // list held in the dict.
      py::list(cluster_dict[label]).append(py::int_(i++));
    }
  }
  return py::make_tuple(data, labels, cluster_dict);
}

// The labels in ascending order with their counts and the first row that
// carries each, as np.unique gives them.
struct LabelCounts {
  // The three vectors run in parallel: index k stands for the same label in each.
  std::vector<py::object> label;
  std::vector<std::size_t> count;
  std::vector<std::size_t> first_row;
};

LabelCounts count_labels(const py::module_& mod, py::handle labels) {
  LabelCounts out;
  py::object np = mod.attr("np");
  if (std::optional<Int64Array> ints = integer_labels(mod, labels)) {
    const std::span<const std::int64_t> v = view(*ints);
    std::vector<std::size_t> order(v.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stability keeps rows of equal label ascending, so the head of each run is that label's first
    // row. Labels 1, 0, 1 sort to rows 1, 0, 2: label 0 has count 1 and first row 1, label 1 has
    // count 2 and first row 0.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
    for (std::size_t k = 0; k < order.size();) {
      std::size_t end = k;
      while (end < order.size() && v[order[end]] == v[order[k]]) ++end;
      out.label.push_back(py::int_(v[order[k]]));
      out.count.push_back(end - k);
      out.first_row.push_back(order[k]);
      k = end;
    }
    return out;
  }
  py::tuple unique = np.attr("unique")(labels, py::arg("return_counts") = true);
  py::object array = np.attr("asarray")(labels);
  for (std::size_t k = 0; k < py::len(unique[0]); ++k) {
    py::object label = unique[0][py::int_(k)];
    out.label.push_back(label);
    out.count.push_back(py::cast<std::size_t>(unique[1][py::int_(k)]));
    PyObject* same = PyObject_RichCompare(array.ptr(), label.ptr(), Py_EQ);
    if (same == nullptr) throw py::error_already_set();
    py::object rows = np.attr("flatnonzero")(py::reinterpret_steal<py::object>(same));
    out.first_row.push_back(py::cast<std::size_t>(rows[py::int_(0)]));
  }
  return out;
}

py::object anomaly_degree_impl(const Call& c) {
  py::handle x = c[0];
  py::handle labels = c[1];
  py::object np = c.mod.attr("np");
  py::object newx = c.mod.attr("PCA")(py::arg("n_components") = 2).attr("fit_transform")(x);

  // The largest cluster; among equal counts the smallest label.
  const LabelCounts counts = count_labels(c.mod, labels);
  std::size_t largest = 0;
  for (std::size_t k = 1; k < counts.count.size(); ++k) {
    if (counts.count[k] > counts.count[largest]) largest = k;
  }
  py::list members;
  Py_ssize_t row = 0;
  py::object labels_array = np.attr("asarray")(labels);
  for (py::handle label : labels_array) {
    if (equals(label, counts.label[largest])) members.append(py::int_(row));
    ++row;
  }
  // NumPy's global generator makes the draw, so the degrees can differ between runs unless it is
  // seeded. The drawn row itself gets degree 0.
  py::object base_row = np.attr("random").attr("choice")(members);

  DoubleArray points = as_doubles(np.attr("ascontiguousarray")(newx, py::arg("dtype") = "float64"));
  // Each degree is measured between a row's first two coordinates.
  if (points.ndim() != 2 || points.shape(1) < 2) {
    raise(PyExc_IndexError, "the projection gives fewer than two coordinates per row");
  }
  const auto n = static_cast<std::size_t>(points.shape(0));
  const auto width = static_cast<std::size_t>(points.shape(1));
  const std::size_t base = py::cast<std::size_t>(base_row);
  // The row was counted from labels, which arrive separately from x; labels longer than x could
  // otherwise index past the points.
  if (base >= n) raise(PyExc_IndexError, "base row out of range");
  const double* p = points.data();
  const double bx = p[base * width];
  const double by = p[base * width + 1];
  py::object hypot = c.mod.attr("math").attr("hypot");
  py::list degrees;
  for (std::size_t i = 0; i < n; ++i) {
    degrees.append(hypot(p[i * width] - bx, p[i * width + 1] - by));
  }
  return degrees;
}

// Adds to anomaly_list in place and returns None. Each lone identifier must already have an entry
// of two lists, as slow_disk_anomaly_detection prepares: file_name goes to the first and the
// degree to the second, so the two grow in step.
py::object get_anomaly_list_impl(const Call& c) {
  py::handle anomaly_list = c[0];
  py::handle disk_names = c[1];
  py::handle file_name = c[2];
  py::handle labels = c[3];
  py::handle x = c[4];

  // Every call draws its base point, whether or not a disk stands alone.
  py::object degrees = c.mod.attr("anomaly_degree")(x, labels);
  const LabelCounts counts = count_labels(c.mod, labels);
  std::vector<py::object> collected;
  for (std::size_t k = 0; k < counts.label.size(); ++k) {
    // A label carried by one row is a disk standing alone, and its row indexes disk_names, so the
    // names must be in the row order of x.
    if (counts.count[k] == 1) collected.push_back(get_item(disk_names, py::int_(counts.first_row[k])));
  }
  if (collected.empty()) return py::none();
  py::list names = py::reinterpret_borrow<py::list>(steal(PySequence_List(disk_names.ptr())));
  // The first row of every identifier, in one pass (identifiers that cannot
  // be hashed are looked up row by row).
  py::dict first_row;
  bool hashable = true;
  for (std::size_t row = 0; row < names.size() && hashable; ++row) {
    if (PyObject_Hash(names[row].ptr()) == -1) {
      // A failed hash leaves a Python error set, which has to be cleared before the next Python
      // call.
      PyErr_Clear();
      hashable = false;
    } else if (!first_row.contains(names[row])) {
      // A repeated identifier keeps its first row, as the row-by-row search below does too.
      first_row[names[row]] = py::int_(row);
    }
  }
  for (const py::object& ident : collected) {
    py::object entry = get_item(anomaly_list, ident);
    get_item(entry, py::int_(0)).attr("append")(file_name);
    py::object row;
    if (hashable && first_row.contains(ident)) {
      row = first_row[ident];
    } else {
      std::size_t r = 0;
      while (r < names.size() && !equals(names[r], ident)) ++r;
      row = py::int_(r);
    }
    get_item(entry, py::int_(1)).attr("append")(get_item(degrees, row));
  }
  return py::none();
}

}  // namespace

const FunctionDef kRunSwhc{"run_swhc", {"eps", "min_samples", "data"}, 3, &run_swhc_impl,
                           "Cluster the rows of one window by density."};
const FunctionDef kAnomalyDegree{"anomaly_degree", {"x", "labels"}, 2, &anomaly_degree_impl,
                                 "Distance of every row, in the plane of the window's two "
                                 "principal components, to a random member of its largest "
                                 "cluster."};
const FunctionDef kGetAnomalyList{"get_anomaly_list",
                                  {"anomaly_list", "disk_names", "file_name", "labels", "x"}, 5,
                                  &get_anomaly_list_impl};

}  // namespace hdd::pavisane
