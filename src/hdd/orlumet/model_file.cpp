#include "hdd/orlumet/model_file.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <algorithm>
#include <cstdint>

#include "hdd/common/errors.h"
#include "hdd/common/numpy_views.h"
#include "hdd/common/output_file.h"
#include "hdd/common/py_helpers.h"
#include "hdd/orlumet/bundle_check.h"
#include "hdd/orlumet/tree_check.h"

namespace hdd::orlumet {

namespace {

// The globals a model bundle consists of, by exact module and name: the
// forest and its trees, NumPy arrays, dtypes and scalars, pandas frames,
// indexes and blocks, and the builtins pickle itself uses for them. Packages
// are not trusted as a whole: they also hold functions that open files or
// run code.
constexpr std::pair<std::string_view, std::string_view> kBundleGlobals[] = {
    {"sklearn.ensemble._forest", "RandomForestClassifier"},
    {"sklearn.tree._classes", "DecisionTreeClassifier"},
    {"sklearn.tree._tree", "Tree"},
    {"numpy", "ndarray"},
    {"numpy", "dtype"},
    {"numpy.core.multiarray", "_reconstruct"},
    {"numpy.core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},
    {"pandas.core.frame", "DataFrame"},
    {"pandas.core.internals.managers", "BlockManager"},
    {"pandas._libs.internals", "_unpickle_block"},
    {"pandas.core.indexes.base", "Index"},
    {"pandas.core.indexes.base", "_new_Index"},
    {"pandas.core.indexes.range", "RangeIndex"},
    {"pandas.core.indexes.numeric", "Int64Index"},
    {"pandas.core.indexes.numeric", "Float64Index"},
    {"builtins", "slice"},
    {"__builtin__", "slice"},
    {"_codecs", "encode"},
};

bool is_bundle_global(std::string_view module, std::string_view name) {
  for (const auto& [m, n] : kBundleGlobals) {
    if (m == module && n == name) return true;
  }
  return false;
}

// find_class(self, module, name) of the model reader; its own `self` is the
// module that holds it.
PyObject* find_class(PyObject* holder, PyObject* args) {
  try {
    PyObject* unpickler = nullptr;
    PyObject* module_name = nullptr;
    PyObject* global_name = nullptr;
    if (!PyArg_ParseTuple(args, "OUU:find_class", &unpickler, &module_name, &global_name)) {
      return nullptr;
    }
    py::module_ mod = py::reinterpret_borrow<py::module_>(holder);
    const std::string m = py::reinterpret_borrow<py::str>(module_name).cast<std::string>();
    const std::string n = py::reinterpret_borrow<py::str>(global_name).cast<std::string>();
    if (!is_bundle_global(m, n)) {
      const std::string msg = "global '" + m + "." + n + "' is forbidden in a model file";
      raise(mod.attr("pickle").attr("UnpicklingError").ptr(), msg.c_str());
    }
    py::object base = mod.attr("pickle").attr("Unpickler");
    return base.attr("find_class")(py::handle(unpickler), py::handle(module_name),
                                   py::handle(global_name))
        .release()
        .ptr();
  } catch (...) {
    return translate_exception();
  }
}

PyMethodDef find_class_def = {"find_class", reinterpret_cast<PyCFunction>(&find_class),
                              METH_VARARGS, nullptr};

py::object model_unpickler(const py::module_& mod) {
  PyObject* fn = PyCFunction_NewEx(&find_class_def, mod.ptr(), nullptr);
  if (fn == nullptr) throw py::error_already_set();
  py::object function = py::reinterpret_steal<py::object>(fn);
  PyObject* method = PyInstanceMethod_New(function.ptr());
  if (method == nullptr) throw py::error_already_set();
  py::dict namespace_;
  namespace_["find_class"] = py::reinterpret_steal<py::object>(method);
  namespace_["__module__"] = mod.attr("__name__");
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type("ModelUnpickler", py::make_tuple(mod.attr("pickle").attr("Unpickler")), namespace_);
}

// The number of feature columns an estimator was fitted on, by the name of
// the scikit-learn version at hand.
std::int64_t fitted_features(py::handle estimator) {
  for (const char* name : {"n_features_in_", "n_features_"}) {
    if (py::hasattr(estimator, name)) return py::cast<std::int64_t>(estimator.attr(name));
  }
  return py::cast<std::int64_t>(estimator.attr("tree_").attr("n_features"));
}

// The classifier read from a model file is made only of allowed types, but
// its trees' node links are taken as they are stored; prediction walks them
// without bounds, so a damaged file could crash the process or never end.
void check_classifier(const py::module_& mod, py::handle classifier) {
  std::vector<py::object> estimators;
  if (py::hasattr(classifier, "estimators_")) {
    for (py::handle e : classifier.attr("estimators_")) estimators.push_back(py::reinterpret_borrow<py::object>(e));
  } else if (py::hasattr(classifier, "tree_")) {
    estimators.push_back(py::reinterpret_borrow<py::object>(classifier));
  }
  // The forest checks the rows it is given against its own column count and
  // hands them to every tree as they are.
  const std::int64_t columns = estimators.empty() ? 0 : fitted_features(classifier);
  py::object np = mod.attr("np");
  for (const py::object& estimator : estimators) {
    py::object tree = estimator.attr("tree_");
    auto links = [&](const char* name) {
      return as_int64(np.attr("asarray")(tree.attr(name), py::arg("dtype") = "int64"));
    };
    Int64Array left = links("children_left");
    Int64Array right = links("children_right");
    Int64Array feature = links("feature");
    const std::int64_t n_features = std::min({columns, fitted_features(estimator),
                                              py::cast<std::int64_t>(tree.attr("n_features"))});
    if (!trees::walkable(view(left), view(right), view(feature), n_features)) {
      raise(mod.attr("pickle").attr("UnpicklingError").ptr(),
            "the model file holds a decision tree whose nodes lead astray");
    }
  }
}

// The whole content of the regular file at `path`, read in one go; the file
// is open only while it is read. Opened without waiting, so that a FIFO put
// at the path cannot hold the call, and refused unless it is a regular file
// (a device would never end).
py::bytes read_file(const py::module_& mod, py::handle path) {
  py::object os = mod.attr("os");
  py::object fd = os.attr("open")(path, os.attr("O_RDONLY") | os.attr("O_NONBLOCK"));
  py::object file;
  try {
    py::object mode = os.attr("fstat")(fd).attr("st_mode");
    if (truth(mod.attr("stat").attr("S_ISDIR")(mode))) {
      errno = EISDIR;  // the error open() gives for a directory
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
      throw py::error_already_set();
    }
    if (!truth(mod.attr("stat").attr("S_ISREG")(mode))) {
      const std::string msg = "model file " + repr_text(path) + " is not a regular file";
      raise(PyExc_OSError, msg.c_str());
    }
    file = os.attr("fdopen")(fd, "rb");
  } catch (...) {
    quietly([&] { os.attr("close")(fd); });
    throw;
  }
  py::object content;
  try {
    content = file.attr("read")();
  } catch (...) {
    quietly([&] { file.attr("close")(); });
    throw;
  }
  file.attr("close")();
  return py::reinterpret_steal<py::bytes>(content.release());
}

std::span<const std::uint8_t> byte_view(const py::bytes& content) {
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(content.ptr())),
          static_cast<std::size_t>(PyBytes_GET_SIZE(content.ptr()))};
}

[[noreturn]] void raise_refusal(const py::module_& mod, const bundles::Refusal& refusal) {
  const std::string msg = refusal.what + " at offset " + std::to_string(refusal.offset);
  raise(mod.attr("pickle").attr("UnpicklingError").ptr(), msg.c_str());
}

// Loads a bundle from the bytes of a model file: first the native check,
// which builds nothing, then the allowlisting unpickler over the very bytes
// that were checked.
py::object load_checked(const py::module_& mod, const py::bytes& content) {
  // pickle's own error for a file without an object
  if (PyBytes_GET_SIZE(content.ptr()) == 0) raise(PyExc_EOFError, "Ran out of input");
  if (auto refusal = bundles::check_bundle(byte_view(content))) raise_refusal(mod, *refusal);
  py::object stream = py::module_::import("io").attr("BytesIO")(content);
  return model_unpickler(mod)(stream).attr("load")();
}

// The key of the parameter set whose entry the reader refuses, if any: the
// reader's own finding, else the first key whose entry alone is refused.
std::optional<py::object> refused_key(const py::module_& mod, const bundles::Refusal& refusal,
                                      py::handle param) {
  if (refusal.param_key) {
    PyObject* key = PyUnicode_DecodeUTF8(refusal.param_key->data(),
                                         static_cast<Py_ssize_t>(refusal.param_key->size()),
                                         "surrogatepass");
    if (key != nullptr) return steal(key);
    PyErr_Clear();
  }
  if (!PyDict_Check(param.ptr())) return std::nullopt;
  py::object dumps = mod.attr("pickle").attr("dumps");
  for (auto item : py::reinterpret_borrow<py::dict>(param)) {
    py::dict alone;
    alone[item.first] = item.second;
    py::bytes probe = dumps(alone);
    if (bundles::check_parameter_set(byte_view(probe))) {
      return py::reinterpret_borrow<py::object>(item.first);
    }
  }
  return std::nullopt;
}

// The temporary file read back as the reader reads a model file: a bundle
// it would refuse never replaces a model.
void check_written(const py::module_& mod, py::handle temp_path, py::handle param) {
  py::bytes content = read_file(mod, temp_path);
  const auto refusal = bundles::check_bundle(byte_view(content));
  if (!refusal) return;
  const std::optional<py::object> key = refused_key(mod, *refusal, param);
  if (!key) raise_refusal(mod, *refusal);
  // A model file's parameter keys are text: a key of another type is itself
  // what cannot be stored.
  if (!PyUnicode_Check(key->ptr())) {
    raise(PyExc_TypeError,
          steal(PyNumber_Remainder(py::str("param key %r cannot be stored in a model file").ptr(),
                                   py::make_tuple(*key).ptr())));
  }
  raise(PyExc_TypeError,
        steal(PyNumber_Remainder(py::str("param %s value cannot be stored in a model file").ptr(),
                                 py::make_tuple(*key).ptr())));
}

}  // namespace

void probe_output(const py::module_& mod, py::handle path) {
  py::object os = mod.attr("os");
  py::object st = mod.attr("stat");
  // Refuses, before anything is trained, a path the write would refuse.
  OutputTarget target = output_target(mod, path);
  py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT");
  py::object modes = st.attr("S_IWUSR") | st.attr("S_IRUSR");
  py::object fd;
  bool created = true;
  try {
    fd = os.attr("open")(target.path, flags | os.attr("O_EXCL"), modes);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileExistsError)) throw;
    created = false;
    // Whatever stands there now is opened without waiting for a reader, and
    // must still be a regular file.
    fd = os.attr("open")(target.path, os.attr("O_WRONLY") | os.attr("O_NONBLOCK"));
    try {
      require_regular_file(mod, path, target.path, os.attr("fstat")(fd));
    } catch (...) {
      quietly([&] { os.attr("close")(fd); });
      throw;
    }
  }
  py::object test_fd = os.attr("fdopen")(fd, "wb");
  test_fd.attr("close")();
  if (created) os.attr("remove")(target.path);
  // The model is written beside the output path and renamed over it, so the
  // directory must take a new file too: better to know before training.
  TempFile probe = create_beside(mod, target.path);
  os.attr("close")(probe.fd);
  os.attr("remove")(probe.path);
}

std::vector<py::object> read_bundle(const py::module_& mod, py::handle path) {
  py::object bundle = load_checked(mod, read_file(mod, path));
  std::vector<py::object> members = unpack(bundle, 3);
  check_classifier(mod, members[0]);
  return members;
}

void write_bundle(const py::module_& mod, py::handle path, py::handle bundle_in) {
  // A parameter set of a dict subclass is stored as a plain dict with the
  // same items: the reader takes plain dicts only.
  py::object bundle = py::reinterpret_borrow<py::object>(bundle_in);
  py::object param = get_item(bundle, py::int_(2));
  if (PyDict_Check(param.ptr()) && !PyDict_CheckExact(param.ptr())) {
    param = steal(PyDict_Copy(param.ptr()));
    bundle = py::make_tuple(get_item(bundle, py::int_(0)), get_item(bundle, py::int_(1)), param);
  }
  // Looked up anew: the path may have changed while the forest was trained.
  OutputTarget target = output_target(mod, path);
  replace_file(
      mod, target, "wb", [&](py::handle stream) { mod.attr("pickle").attr("dump")(bundle, stream); },
      [&](py::handle temp_path) { check_written(mod, temp_path, param); });
}

}  // namespace hdd::orlumet
