#include "hdd/orlumet/bundle_check.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "hdd/orlumet/columns.h"
#include "hdd/orlumet/tree_check.h"

namespace hdd::bundles {

namespace {

using NodeId = std::uint32_t;
constexpr NodeId kNoNode = std::numeric_limits<NodeId>::max();

constexpr std::size_t kBytesPerFileByte = 16;
constexpr std::size_t kFixedBytes = std::size_t{1} << 20;
// Lists, tuples and dicts in a parameter value nest at most this deep.
constexpr int kParamDepth = 32;
// The longest integer a file may hold, in bytes: about 9,900 decimal digits.
constexpr std::uint64_t kLongestInteger = 4096;
// The text an object array's items hold, counted at every place it stands,
// may come to this many bytes per byte of the file: shared through the memo
// across a table's cells, one long text would cost the reading of every cell
// it stands in. A table's text is mostly its own bytes.
constexpr std::uint64_t kTextPerFileByte = 64;
// The most classes a forest may have: a fault model has two, and each class
// costs a row of every prediction.
constexpr std::int64_t kMostClasses = 64;

struct Refused {
  std::uint64_t offset;
  std::string what;
  std::optional<std::string> param_key;
};

[[noreturn]] void refuse(std::uint64_t offset, std::string what) {
  throw Refused{offset, std::move(what), std::nullopt};
}

// Text from the file, fit for a message: printable ASCII as it is, any other
// byte as \xNN, cut after 80 bytes.
std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < 80; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (s.size() > 80) out += "...";
  return out;
}

std::uint64_t little_endian(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

// UTF-8 as pickle decodes it ("surrogatepass": encoded surrogates pass).
bool is_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t least;
    if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1fu, least = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0fu, least = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07u, least = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3fu);
    }
    if (cp < least || cp > 0x10ffff) return false;
    i += len;
  }
  return true;
}

// Everything the check allocates is taken from here, so that no file can
// make it allocate more than its bound.
class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t bytes) {
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    return true;
  }
  void give(std::size_t bytes) { used_ -= bytes; }
  std::size_t peak() const { return peak_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
};

[[noreturn]] void out_of_budget(std::uint64_t offset) {
  refuse(offset, "the model file needs more memory to check than its size allows");
}

// A growable array of plain values whose storage comes out of a Budget. While
// it grows, the old and the new storage are both counted.
template <class T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit Buffer(Budget& budget) : budget_(budget) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { budget_.give(capacity_ * sizeof(T)); }

  void push(const T& value, std::uint64_t offset) {
    if (size_ == capacity_) grow(size_ + 1, offset);
    data_[size_++] = value;
  }
  void append(const T* values, std::size_t n, std::uint64_t offset) {
    if (n > capacity_ - size_) grow(size_ + n, offset);
    if (n != 0) std::memcpy(data_.get() + size_, values, n * sizeof(T));
    size_ += n;
  }
  void assign(std::size_t n, const T& fill, std::uint64_t offset) {
    if (n > capacity_) grow(n, offset);
    std::fill(data_.get(), data_.get() + n, fill);
    size_ = n;
  }
  void drop(std::size_t n) { size_ -= n; }

  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T* data() const { return data_.get(); }

 private:
  void grow(std::size_t least, std::uint64_t offset) {
    std::size_t n = std::max<std::size_t>({least, capacity_ * 2, 64});
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) || !budget_.take(n * sizeof(T))) {
      out_of_budget(offset);
    }
    std::unique_ptr<T[]> bigger(new T[n]);
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(bigger);
    budget_.give(capacity_ * sizeof(T));
    capacity_ = n;
  }

  Budget& budget_;
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// --- the walk's graph ---------------------------------------------------------

enum class Kind : std::uint8_t {
  kNone, kTrue, kFalse, kInt, kBigInt, kFloat, kStr, kBytes,
  kTuple, kList, kDict, kGlobal, kReduce, kNewObj,
};

enum Flag : std::uint8_t {
  kSealed = 1,   // taken as an argument, an item or a state: it may not change any more
  // Data that loading copies (an array, the bytes or list it is made from, a
  // tree) is held at one place of the bundle: shared through the memo, it
  // would be copied once per place, far beyond what the file holds.
  kHeld = 2,
  kChecked = 4,  // a member of the bundle, checked once however often it stands there
};

// A scalar keeps only its opcode's offset: its value is read from the file
// when it is needed. `aux` indexes `extras_` for containers and calls, and
// names the global of a kGlobal.
struct Node {
  std::uint64_t offset;
  std::uint32_t aux;
  Kind kind;
  std::uint8_t flags;
};
static_assert(sizeof(Node) == 16);

// Tuple: first item in the pool, count. List and dict: first and last chunk,
// count of values (a dict's keys and values alternate). Call: the callable,
// the argument tuple and the state BUILD gave it (kNoNode until then).
struct Extra {
  std::uint32_t a, b, c;
};

// Values a list or dict received from one APPEND(S) or SETITEM(S).
struct Chunk {
  std::uint32_t first, count, next;
};

// The globals a bundle's pickle names. Every other global is refused where
// the file names it.
enum class Name : std::uint8_t {
  kForest, kTreeClassifier, kTree, kNdarray, kDtype, kReconstruct, kScalar, kDataFrame,
  kBlockManager, kUnpickleBlock, kIndex, kNewIndex, kRangeIndex, kInt64Index, kFloat64Index,
  kSlice,
};

struct KnownGlobal {
  std::string_view module, name;
  Name id;
};

constexpr KnownGlobal kGlobals[] = {
    {"sklearn.ensemble._forest", "RandomForestClassifier", Name::kForest},
    {"sklearn.tree._classes", "DecisionTreeClassifier", Name::kTreeClassifier},
    {"sklearn.tree._tree", "Tree", Name::kTree},
    {"numpy", "ndarray", Name::kNdarray},
    {"numpy", "dtype", Name::kDtype},
    {"numpy.core.multiarray", "_reconstruct", Name::kReconstruct},
    {"numpy.core.multiarray", "scalar", Name::kScalar},
    {"pandas.core.frame", "DataFrame", Name::kDataFrame},
    {"pandas.core.internals.managers", "BlockManager", Name::kBlockManager},
    {"pandas._libs.internals", "_unpickle_block", Name::kUnpickleBlock},
    {"pandas.core.indexes.base", "Index", Name::kIndex},
    {"pandas.core.indexes.base", "_new_Index", Name::kNewIndex},
    {"pandas.core.indexes.range", "RangeIndex", Name::kRangeIndex},
    {"pandas.core.indexes.numeric", "Int64Index", Name::kInt64Index},
    {"pandas.core.indexes.numeric", "Float64Index", Name::kFloat64Index},
    {"builtins", "slice", Name::kSlice},
};

const KnownGlobal* find_global(std::string_view module, std::string_view name) {
  for (const KnownGlobal& g : kGlobals) {
    if (g.module == module && g.name == name) return &g;
  }
  return nullptr;
}

std::string global_text(Name id) {
  for (const KnownGlobal& g : kGlobals) {
    if (g.id == id) return std::string(g.module) + "." + std::string(g.name);
  }
  return "?";
}

const char* opcode_name(std::uint8_t op) {
  switch (op) {
    case '(': return "MARK";
    case '.': return "STOP";
    case '0': return "POP";
    case '1': return "POP_MARK";
    case '2': return "DUP";
    case 'F': return "FLOAT";
    case 'I': return "INT";
    case 'J': return "BININT";
    case 'K': return "BININT1";
    case 'L': return "LONG";
    case 'M': return "BININT2";
    case 'N': return "NONE";
    case 'P': return "PERSID";
    case 'Q': return "BINPERSID";
    case 'R': return "REDUCE";
    case 'S': return "STRING";
    case 'T': return "BINSTRING";
    case 'U': return "SHORT_BINSTRING";
    case 'V': return "UNICODE";
    case 'X': return "BINUNICODE";
    case 'a': return "APPEND";
    case 'b': return "BUILD";
    case 'c': return "GLOBAL";
    case 'd': return "DICT";
    case '}': return "EMPTY_DICT";
    case 'e': return "APPENDS";
    case 'g': return "GET";
    case 'h': return "BINGET";
    case 'i': return "INST";
    case 'j': return "LONG_BINGET";
    case 'l': return "LIST";
    case ']': return "EMPTY_LIST";
    case 'o': return "OBJ";
    case 'p': return "PUT";
    case 'q': return "BINPUT";
    case 'r': return "LONG_BINPUT";
    case 's': return "SETITEM";
    case 't': return "TUPLE";
    case ')': return "EMPTY_TUPLE";
    case 'u': return "SETITEMS";
    case 'G': return "BINFLOAT";
    case 0x80: return "PROTO";
    case 0x81: return "NEWOBJ";
    case 0x82: return "EXT1";
    case 0x83: return "EXT2";
    case 0x84: return "EXT4";
    case 0x85: return "TUPLE1";
    case 0x86: return "TUPLE2";
    case 0x87: return "TUPLE3";
    case 0x88: return "NEWTRUE";
    case 0x89: return "NEWFALSE";
    case 0x8a: return "LONG1";
    case 0x8b: return "LONG4";
    case 'B': return "BINBYTES";
    case 'C': return "SHORT_BINBYTES";
    case 0x8c: return "SHORT_BINUNICODE";
    case 0x8d: return "BINUNICODE8";
    case 0x8e: return "BINBYTES8";
    case 0x8f: return "EMPTY_SET";
    case 0x90: return "ADDITEMS";
    case 0x91: return "FROZENSET";
    case 0x92: return "NEWOBJ_EX";
    case 0x93: return "STACK_GLOBAL";
    case 0x94: return "MEMOIZE";
    case 0x95: return "FRAME";
    case 0x96: return "BYTEARRAY8";
    case 0x97: return "NEXT_BUFFER";
    case 0x98: return "READONLY_BUFFER";
    default: return nullptr;
  }
}

// What a message says a value is: a context and, where it has one, the name
// of the attribute or key. Messages are put together only when a check fails.
struct Ctx {
  std::string_view what;
  std::string_view name = {};
  std::string str() const {
    return name.empty() ? std::string(what) : std::string(what) + " '" + printable(name) + "'";
  }
};

// --- dtypes, and the fields of a tree's node records ---------------------------

enum class Dtype : std::uint8_t {
  kBool, kInt64, kUInt64, kFloat64, kObject, kNode,
  kNarrow,  // the narrower integers and floats, for NumPy numbers in parameter values
};

// A set of dtypes.
using Dtypes = unsigned;
constexpr Dtypes bit(Dtype t) { return 1u << static_cast<unsigned>(t); }

struct DtypeForm {
  std::string_view code;
  Dtype type;
  std::string_view order;
  std::int64_t flags;
  std::uint64_t itemsize;
};

// The dtypes a bundle holds, each with the one state NumPy pickles it with.
// The flags matter most: an object dtype without its reference flags would
// read raw bytes as object pointers.
constexpr DtypeForm kDtypes[] = {
    {"b1", Dtype::kBool, "|", 0, 1},      {"i8", Dtype::kInt64, "<", 0, 8},
    {"u8", Dtype::kUInt64, "<", 0, 8},    {"f8", Dtype::kFloat64, "<", 0, 8},
    {"O8", Dtype::kObject, "|", 63, 8},   {"V56", Dtype::kNode, "|", 16, 56},
    {"i1", Dtype::kNarrow, "|", 0, 1},    {"i2", Dtype::kNarrow, "<", 0, 2},
    {"i4", Dtype::kNarrow, "<", 0, 4},    {"u1", Dtype::kNarrow, "|", 0, 1},
    {"u2", Dtype::kNarrow, "<", 0, 2},    {"u4", Dtype::kNarrow, "<", 0, 4},
    {"f2", Dtype::kNarrow, "<", 0, 2},    {"f4", Dtype::kNarrow, "<", 0, 4},
};

struct NodeField {
  std::string_view name;
  Dtype type;
  std::int64_t offset;
};

// scikit-learn's tree node record, the same in both library sets.
constexpr NodeField kNodeFields[] = {
    {"left_child", Dtype::kInt64, 0},     {"right_child", Dtype::kInt64, 8},
    {"feature", Dtype::kInt64, 16},       {"threshold", Dtype::kFloat64, 24},
    {"impurity", Dtype::kFloat64, 32},    {"n_node_samples", Dtype::kInt64, 40},
    {"weighted_n_node_samples", Dtype::kFloat64, 48},
};
constexpr std::size_t kNodeSize = 56;

// --- attribute sets by library version ------------------------------------------

// Which library set writes a field: kNew for scikit-learn 1.2 / pandas 1.5,
// kOld for scikit-learn 0.23 / pandas 1.1; kOptional when it may be absent.
constexpr std::uint8_t kNew = 1, kOld = 2, kBoth = 3, kOptional = 4;

struct Field {
  std::string_view name;
  std::uint8_t layouts;
};

enum ForestField : std::size_t {
  fBaseEstimator, fEstimator, fNEstimators, fEstimatorParams, fBootstrap, fOobScore, fNJobs,
  fRandomState, fVerbose, fWarmStart, fClassWeight, fMaxSamples, fCriterion, fMaxDepth,
  fMinSamplesSplit, fMinSamplesLeaf, fMinWeightFractionLeaf, fMaxFeatures, fMaxLeafNodes,
  fMinImpurityDecrease, fMinImpuritySplit, fCcpAlpha, fFeatureNamesIn, fNFeaturesIn,
  fNFeatures, fNOutputs, fClasses, fNClasses, fEstimatorUsed, fBaseEstimatorUsed, fEstimators,
  fSklearnVersion, kForestFields
};

constexpr Field kForest[kForestFields] = {
    {"base_estimator", kBoth}, {"estimator", kNew}, {"n_estimators", kBoth},
    {"estimator_params", kBoth}, {"bootstrap", kBoth}, {"oob_score", kBoth},
    {"n_jobs", kBoth}, {"random_state", kBoth}, {"verbose", kBoth}, {"warm_start", kBoth},
    {"class_weight", kBoth}, {"max_samples", kBoth}, {"criterion", kBoth},
    {"max_depth", kBoth}, {"min_samples_split", kBoth}, {"min_samples_leaf", kBoth},
    {"min_weight_fraction_leaf", kBoth}, {"max_features", kBoth}, {"max_leaf_nodes", kBoth},
    {"min_impurity_decrease", kBoth}, {"min_impurity_split", kOld}, {"ccp_alpha", kBoth},
    // only a forest fitted on a table whose column names are all text has it
    {"feature_names_in_", kNew | kOptional}, {"n_features_in_", kBoth},
    {"n_features_", kOld}, {"n_outputs_", kBoth}, {"classes_", kBoth}, {"n_classes_", kBoth},
    {"_estimator", kNew}, {"base_estimator_", kOld}, {"estimators_", kBoth},
    {"_sklearn_version", kBoth},
};

enum TreeField : std::size_t {
  tCriterion, tSplitter, tMaxDepth, tMinSamplesSplit, tMinSamplesLeaf, tMinWeightFractionLeaf,
  tMaxFeatures, tMaxLeafNodes, tRandomState, tMinImpurityDecrease, tMinImpuritySplit,
  tClassWeight, tPresort, tCcpAlpha, tSklearnVersion, kTreeSettings,
  tNFeaturesIn = kTreeSettings, tNFeatures, tNOutputs, tClasses, tNClasses, tMaxFeaturesUsed,
  tTree, kTreeFields
};

// A decision tree's settings, then what fitting adds.
constexpr Field kTreeClassifier[kTreeFields] = {
    {"criterion", kBoth}, {"splitter", kBoth}, {"max_depth", kBoth},
    {"min_samples_split", kBoth}, {"min_samples_leaf", kBoth},
    {"min_weight_fraction_leaf", kBoth}, {"max_features", kBoth}, {"max_leaf_nodes", kBoth},
    {"random_state", kBoth}, {"min_impurity_decrease", kBoth}, {"min_impurity_split", kOld},
    {"class_weight", kBoth}, {"presort", kOld}, {"ccp_alpha", kBoth},
    {"_sklearn_version", kBoth},
    {"n_features_in_", kNew}, {"n_features_", kOld}, {"n_outputs_", kBoth},
    {"classes_", kBoth}, {"n_classes_", kBoth}, {"max_features_", kBoth}, {"tree_", kBoth},
};

constexpr std::string_view kNewEstimatorParams[] = {
    "criterion", "max_depth", "min_samples_split", "min_samples_leaf",
    "min_weight_fraction_leaf", "max_features", "max_leaf_nodes", "min_impurity_decrease",
    "random_state", "ccp_alpha"};
constexpr std::string_view kOldEstimatorParams[] = {
    "criterion", "max_depth", "min_samples_split", "min_samples_leaf",
    "min_weight_fraction_leaf", "max_features", "max_leaf_nodes", "min_impurity_decrease",
    "min_impurity_split", "random_state", "ccp_alpha"};

// RandomForestClassifier() as the module fits it: every setting at the
// library's default.
constexpr std::int64_t kEstimators = 100;

enum FrameField : std::size_t { dMgr, dTyp, dMetadata, dAttrs, dFlags, kFrameFields };
constexpr Field kFrame[kFrameFields] = {
    {"_mgr", kBoth}, {"_typ", kBoth}, {"_metadata", kBoth}, {"attrs", kBoth}, {"_flags", kNew}};

constexpr Dtypes kBlockTypes = bit(Dtype::kBool) | bit(Dtype::kInt64) | bit(Dtype::kUInt64) |
                               bit(Dtype::kFloat64) | bit(Dtype::kObject);

struct BlockRef {
  NodeId values, placement;
};

struct Array {
  Dtype type;
  int ndim;
  std::int64_t shape[3];
  NodeId data;
};

// --- the check ------------------------------------------------------------------

// The walk runs pickle's stack machine (MARKs as fences below which nothing
// is taken, as the C unpickler keeps them) on nodes instead of objects. A
// node taken as an argument, an item or a state is sealed: no opcode may
// change it after, so what a call would be given on loading is what the
// schema sees, and the graph has no cycles. The schema starts at the root
// and looks at every node it reaches; its depth is fixed but for parameter
// values, whose nesting is bounded.
class Checker {
 public:
  Checker(std::span<const std::uint8_t> file, Budget& budget)
      : data_(file.data()), size_(file.size()), budget_(budget), nodes_(budget), extras_(budget),
        chunks_(budget), pool_(budget), stack_(budget), marks_(budget), memo_(budget),
        scratch_(budget), heights_(budget) {}

  NodeId walk();
  void bundle(NodeId root);
  void parameter_set(NodeId root) { params(root); }

 private:
  // opcode walk
  const std::uint8_t* take(std::uint64_t n);
  NodeId add(Kind kind);
  NodeId add(Kind kind, Extra extra);
  void push(NodeId id) { stack_.push(id, at_); }
  std::size_t fence() const { return marks_.size() == 0 ? 0 : marks_[marks_.size() - 1]; }
  NodeId pop();
  NodeId top();
  std::size_t pop_mark();
  void seal(NodeId id) { nodes_[id].flags |= kSealed; }
  void seal_from(std::size_t from);
  NodeId tuple_from(std::size_t from);
  void extend(NodeId target, Kind want, std::size_t from);
  void text_opcode(std::uint64_t n, Kind kind);
  [[noreturn]] void line_global();
  [[noreturn]] void refuse_op(const std::string& problem);
  NodeId stop();
  NodeId singleton(NodeId& slot, Kind kind);

  // reading what the walk found
  Kind kind(NodeId id) const { return nodes_[id].kind; }
  std::uint64_t offset(NodeId id) const { return nodes_[id].offset; }
  const Extra& extra(NodeId id) const { return extras_[nodes_[id].aux]; }
  std::span<const NodeId> items(NodeId tuple) const {
    const Extra& e = extra(tuple);
    return {pool_.data() + e.a, e.b};
  }
  std::uint32_t count(NodeId id) const { return extra(id).c; }
  template <class F>
  void each(NodeId list_or_dict, F&& f) const;
  std::string_view payload(NodeId id) const;
  std::int64_t int_value(NodeId id) const;
  double float_value(NodeId id) const;

  // the schema
  [[noreturn]] void bad(NodeId id, const Ctx& c, std::string_view problem) const {
    refuse(offset(id), c.str() + " " + std::string(problem));
  }
  bool is_call(NodeId id, Kind k, Name g) const;
  std::span<const NodeId> call(NodeId id, Kind k, Name g, std::size_t n_args, bool built,
                               const Ctx& c) const;
  NodeId state(NodeId id) const { return extra(id).c; }
  std::uint8_t fields(NodeId dict, std::span<const Field> table, NodeId* out, const Ctx& c) const;
  void none(NodeId id, const Ctx& c) const;
  void boolean(NodeId id, bool value, const Ctx& c) const;
  bool any_bool(NodeId id, const Ctx& c) const;
  std::int64_t integer(NodeId id, const Ctx& c) const;
  void integer(NodeId id, std::int64_t value, const Ctx& c) const;
  void real(NodeId id, double value, const Ctx& c) const;
  std::string_view text(NodeId id, const Ctx& c) const;
  void text(NodeId id, std::string_view value, const Ctx& c) const;
  void none_or_text(NodeId id, const Ctx& c) const;
  std::span<const NodeId> tuple(NodeId id, std::size_t n, const Ctx& c) const;
  void empty_list(NodeId id, const Ctx& c) const;
  void empty_dict(NodeId id, const Ctx& c) const;

  const DtypeForm& dtype(NodeId id, Dtypes allowed, const Ctx& c) const;
  void hold(NodeId id, const Ctx& c);
  Array array(NodeId id, Dtypes allowed, int ndim, const Ctx& c, bool any_order = false);
  std::span<const std::uint8_t> scalar(NodeId id, Dtypes allowed, const Ctx& c) const;
  void plain_items(NodeId list, const Ctx& c);
  bool wider_than_64_bits(NodeId id) const;
  void text_items(NodeId list, const Ctx& c) const;

  void forest(NodeId id);
  std::uint8_t tree_settings(NodeId id, bool fitted, std::string_view max_features,
                             NodeId* f, const Ctx& c) const;
  void fitted_tree(NodeId id, std::uint8_t layout, std::string_view max_features,
                   std::int64_t n_features, std::int64_t n_classes);
  void tree(NodeId id, std::int64_t n_features, std::int64_t n_classes);

  void frame(NodeId id);
  std::int64_t index(NodeId id, const Ctx& c);
  Array index_values(NodeId state, Dtype type, const Ctx& c);
  void record_columns(NodeId id);
  std::int64_t axes(NodeId list);
  void block(NodeId values, NodeId placement, std::int64_t rows);
  void params(NodeId id);
  int nesting(NodeId id, int depth);

  const std::uint8_t* data_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::uint64_t at_ = 0;  // offset of the opcode being walked
  std::uint8_t op_ = 0;
  bool in_frame_ = false;
  std::uint64_t frame_end_ = 0;

  Budget& budget_;
  Buffer<Node> nodes_;
  Buffer<Extra> extras_;
  Buffer<Chunk> chunks_;
  Buffer<NodeId> pool_;
  Buffer<NodeId> stack_;
  Buffer<std::size_t> marks_;
  Buffer<NodeId> memo_;
  // the columns a table's blocks cover
  Buffer<std::uint8_t> scratch_;
  // the nesting of parameter values, by node
  Buffer<std::uint8_t> heights_;
  // None, True and False are one node each, wherever they stand: a table of
  // booleans would otherwise take a node per byte of the file.
  NodeId none_ = kNoNode, true_ = kNoNode, false_ = kNoNode;
  // the text of object arrays' items so far, counted at every place
  std::uint64_t text_bytes_ = 0;
};

// --- the opcode walk --------------------------------------------------------------

const std::uint8_t* Checker::take(std::uint64_t n) {
  const std::uint64_t limit = in_frame_ ? frame_end_ : size_;
  if (n > limit - pos_) {
    refuse(at_, limit == size_ ? "the model file ends inside an opcode"
                               : "an opcode crosses the end of its frame");
  }
  const std::uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

NodeId Checker::add(Kind kind) {
  if (nodes_.size() >= kNoNode) out_of_budget(at_);
  const auto id = static_cast<NodeId>(nodes_.size());
  nodes_.push(Node{at_, 0, kind, 0}, at_);
  return id;
}

NodeId Checker::add(Kind kind, Extra extra) {
  if (extras_.size() >= kNoNode) out_of_budget(at_);
  const NodeId id = add(kind);
  nodes_[id].aux = static_cast<std::uint32_t>(extras_.size());
  extras_.push(extra, at_);
  return id;
}

[[noreturn]] void Checker::refuse_op(const std::string& problem) {
  refuse(at_, std::string(opcode_name(op_)) + " " + problem);
}

NodeId Checker::pop() {
  if (stack_.size() <= fence()) refuse_op("finds nothing to take on the stack");
  const NodeId id = stack_.back();
  stack_.drop(1);
  return id;
}

NodeId Checker::top() {
  if (stack_.size() <= fence()) refuse_op("finds nothing on the stack");
  return stack_.back();
}

std::size_t Checker::pop_mark() {
  if (marks_.size() == 0) refuse_op("without a MARK");
  const std::size_t from = marks_.back();
  marks_.drop(1);
  return from;
}

void Checker::seal_from(std::size_t from) {
  for (std::size_t i = from; i < stack_.size(); ++i) seal(stack_[i]);
}

NodeId Checker::tuple_from(std::size_t from) {
  const std::size_t n = stack_.size() - from;
  if (pool_.size() + n >= kNoNode) out_of_budget(at_);
  const auto first = static_cast<std::uint32_t>(pool_.size());
  seal_from(from);
  pool_.append(stack_.data() + from, n, at_);
  stack_.drop(n);
  return add(Kind::kTuple, Extra{first, static_cast<std::uint32_t>(n), 0});
}

// The values on the stack from `from` on go into the list or dict below
// them. They are sealed first, so a target among them is refused as sealed.
void Checker::extend(NodeId target, Kind want, std::size_t from) {
  const std::size_t n = stack_.size() - from;
  seal_from(from);
  if (kind(target) != want) {
    refuse_op(want == Kind::kList ? "on something that is not a list"
                                  : "on something that is not a dict");
  }
  if (nodes_[target].flags & kSealed) refuse_op("changes an object that is already in use");
  if (pool_.size() + n >= kNoNode || extra(target).c + n >= kNoNode ||
      chunks_.size() >= kNoNode) {
    out_of_budget(at_);
  }
  if (n != 0) {
    const auto chunk = static_cast<std::uint32_t>(chunks_.size());
    chunks_.push(Chunk{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(n),
                       kNoNode},
                 at_);
    pool_.append(stack_.data() + from, n, at_);
    Extra& e = extras_[nodes_[target].aux];
    if (e.a == kNoNode) {
      e.a = chunk;
    } else {
      chunks_[e.b].next = chunk;
    }
    e.b = chunk;
    e.c += static_cast<std::uint32_t>(n);
  }
  stack_.drop(n);
}

void Checker::text_opcode(std::uint64_t n, Kind kind) {
  const std::uint8_t* p = take(n);
  if (kind == Kind::kStr && !is_utf8(p, n)) refuse_op("holds text that is not UTF-8");
  push(add(kind));
}

// GLOBAL and INST name their global in lines of text: refused either way,
// but by name when the name is one a bundle does not hold.
[[noreturn]] void Checker::line_global() {
  const std::uint64_t limit = in_frame_ ? frame_end_ : size_;
  std::string_view parts[2];
  for (std::string_view& part : parts) {
    const auto* begin = data_ + pos_;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', limit - pos_));
    if (end == nullptr) take(limit - pos_ + 1);  // refuses: the line does not end
    part = {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
    pos_ += part.size() + 1;
  }
  if (find_global(parts[0], parts[1]) != nullptr) refuse_op("is not used in a model file");
  refuse(at_, "global '" + printable(parts[0]) + "." + printable(parts[1]) +
                  "' is forbidden in a model file");
}

NodeId Checker::singleton(NodeId& slot, Kind kind) {
  if (slot == kNoNode) slot = add(kind);
  return slot;
}

NodeId Checker::stop() {
  if (marks_.size() != 0) refuse_op("inside a MARK");
  if (stack_.size() != 1) {
    refuse_op("with " + std::to_string(stack_.size()) + " objects on the stack, not one");
  }
  if (pos_ != size_) refuse(pos_, "bytes follow the STOP opcode");
  return stack_[0];
}

NodeId Checker::walk() {
  if (size_ == 0) refuse(0, "the model file is empty");
  op_ = data_[0];
  if (op_ == 'c' || op_ == 'i') {
    pos_ = 1;
    line_global();
  }
  if (op_ != 0x80) refuse(0, "the model file does not start with PROTO 4");
  pos_ = 1;
  const std::uint8_t version = *take(1);
  if (version != 4) {
    refuse(0, "the model file is pickle protocol " + std::to_string(version) + ", not 4");
  }
  for (;;) {
    if (in_frame_ && pos_ == frame_end_) in_frame_ = false;
    if (pos_ == size_) refuse(pos_, "the model file ends before its STOP opcode");
    at_ = pos_;
    op_ = data_[pos_++];
    switch (op_) {
      case 0x95: {  // FRAME
        if (in_frame_) refuse_op("inside a frame");
        const std::uint64_t n = little_endian(take(8), 8);
        if (n > size_ - pos_) refuse_op("longer than the rest of the model file");
        in_frame_ = true;
        frame_end_ = pos_ + n;
        break;
      }
      case '.':
        return stop();
      case '(':
        marks_.push(stack_.size(), at_);
        break;
      case 0x94:  // MEMOIZE
        if (memo_.size() >= kNoNode) out_of_budget(at_);
        memo_.push(top(), at_);
        break;
      case 'h':
      case 'j': {  // BINGET, LONG_BINGET
        const std::uint64_t i = op_ == 'h' ? *take(1) : little_endian(take(4), 4);
        if (i >= memo_.size()) refuse_op("of memo entry " + std::to_string(i) + ", never stored");
        push(memo_[i]);
        break;
      }
      case 'N':
        push(singleton(none_, Kind::kNone));
        break;
      case 0x88:
        push(singleton(true_, Kind::kTrue));
        break;
      case 0x89:
        push(singleton(false_, Kind::kFalse));
        break;
      case 'K':
        take(1);
        push(add(Kind::kInt));
        break;
      case 'M':
        take(2);
        push(add(Kind::kInt));
        break;
      case 'J':
        take(4);
        push(add(Kind::kInt));
        break;
      case 0x8a: {  // LONG1
        const std::uint8_t n = *take(1);
        take(n);
        push(add(n <= 8 ? Kind::kInt : Kind::kBigInt));
        break;
      }
      case 0x8b: {  // LONG4: an integer too large for LONG1
        const std::uint64_t n = little_endian(take(4), 4);
        // Text of an integer takes time quadratic in its length where Python
        // sets no limit on it (3.9): integers stay far below that.
        if (n > kLongestInteger) {
          refuse_op("holds an integer of more than " + std::to_string(kLongestInteger) + " bytes");
        }
        take(n);
        push(add(Kind::kBigInt));
        break;
      }
      case 'G':
        take(8);
        push(add(Kind::kFloat));
        break;
      case 0x8c:
        text_opcode(*take(1), Kind::kStr);
        break;
      case 'X':
        text_opcode(little_endian(take(4), 4), Kind::kStr);
        break;
      case 0x8d:
        text_opcode(little_endian(take(8), 8), Kind::kStr);
        break;
      case 'C':
        text_opcode(*take(1), Kind::kBytes);
        break;
      case 'B':
        text_opcode(little_endian(take(4), 4), Kind::kBytes);
        break;
      case 0x8e:
        text_opcode(little_endian(take(8), 8), Kind::kBytes);
        break;
      case ')':
        push(tuple_from(stack_.size()));
        break;
      case 0x85:
      case 0x86:
      case 0x87: {  // TUPLE1, TUPLE2, TUPLE3
        const std::size_t n = op_ - 0x84u;
        if (stack_.size() < fence() + n) refuse_op("finds too little on the stack");
        push(tuple_from(stack_.size() - n));
        break;
      }
      case 't':
        push(tuple_from(pop_mark()));
        break;
      case ']':
        push(add(Kind::kList, Extra{kNoNode, kNoNode, 0}));
        break;
      case '}':
        push(add(Kind::kDict, Extra{kNoNode, kNoNode, 0}));
        break;
      case 'a':
        if (stack_.size() < fence() + 2) refuse_op("finds too little on the stack");
        extend(stack_[stack_.size() - 2], Kind::kList, stack_.size() - 1);
        break;
      case 's':
        if (stack_.size() < fence() + 3) refuse_op("finds too little on the stack");
        extend(stack_[stack_.size() - 3], Kind::kDict, stack_.size() - 2);
        break;
      case 'e':
      case 'u': {  // APPENDS, SETITEMS
        const std::size_t from = pop_mark();
        if (from <= fence()) refuse_op("finds nothing to add to");
        if (op_ == 'u' && (stack_.size() - from) % 2 != 0) refuse_op("holds a key without its value");
        extend(stack_[from - 1], op_ == 'e' ? Kind::kList : Kind::kDict, from);
        break;
      }
      case 0x93: {  // STACK_GLOBAL
        const NodeId name = pop();
        const NodeId module = pop();
        seal(name);
        seal(module);
        if (kind(name) != Kind::kStr || kind(module) != Kind::kStr) {
          refuse_op("takes a module and a name as text");
        }
        const KnownGlobal* g = find_global(payload(module), payload(name));
        if (g == nullptr) {
          refuse(at_, "global '" + printable(payload(module)) + "." + printable(payload(name)) +
                          "' is forbidden in a model file");
        }
        const NodeId id = add(Kind::kGlobal);
        nodes_[id].aux = static_cast<std::uint32_t>(g->id);
        push(id);
        break;
      }
      case 'R':
      case 0x81: {  // REDUCE, NEWOBJ
        const NodeId args = pop();
        const NodeId callable = pop();
        seal(args);
        seal(callable);
        if (kind(callable) != Kind::kGlobal) refuse_op("of something that is not a global");
        if (kind(args) != Kind::kTuple) refuse_op("with arguments that are not a tuple");
        push(add(op_ == 'R' ? Kind::kReduce : Kind::kNewObj, Extra{callable, args, kNoNode}));
        break;
      }
      case 'b': {  // BUILD
        const NodeId state = pop();
        seal(state);
        const NodeId target = top();
        if (kind(target) != Kind::kReduce && kind(target) != Kind::kNewObj) {
          refuse_op("of something that no call made");
        }
        if (nodes_[target].flags & kSealed) refuse_op("changes an object that is already in use");
        Extra& e = extras_[nodes_[target].aux];
        if (e.c != kNoNode) refuse_op("of an object built before");
        e.c = state;
        break;
      }
      case 'c':
      case 'i':
        line_global();
      case 0x80:
        refuse_op("after the start of the model file");
      default:
        if (opcode_name(op_) == nullptr) {
          static constexpr char kHex[] = "0123456789abcdef";
          refuse(at_, std::string("byte 0x") + kHex[op_ >> 4] + kHex[op_ & 15] +
                          " is not a pickle opcode");
        }
        refuse_op("is not used in a model file");
    }
  }
}

// --- reading the graph ----------------------------------------------------------

template <class F>
void Checker::each(NodeId id, F&& f) const {
  for (std::uint32_t c = extra(id).a; c != kNoNode; c = chunks_[c].next) {
    const Chunk& chunk = chunks_[c];
    for (std::uint32_t i = 0; i < chunk.count; ++i) f(pool_[chunk.first + i]);
  }
}

std::string_view Checker::payload(NodeId id) const {
  const std::uint8_t* p = data_ + offset(id);
  std::uint64_t n;
  int head;
  switch (p[0]) {
    case 0x8c:
    case 'C':
      n = p[1], head = 2;
      break;
    case 'X':
    case 'B':
      n = little_endian(p + 1, 4), head = 5;
      break;
    default:
      n = little_endian(p + 1, 8), head = 9;
  }
  return {reinterpret_cast<const char*>(p + head), static_cast<std::size_t>(n)};
}

std::int64_t Checker::int_value(NodeId id) const {
  const std::uint8_t* p = data_ + offset(id);
  switch (p[0]) {
    case 'K':
      return p[1];
    case 'M':
      return static_cast<std::int64_t>(little_endian(p + 1, 2));
    case 'J':
      return static_cast<std::int32_t>(little_endian(p + 1, 4));
    default: {  // LONG1 of at most 8 bytes, two's complement
      const int n = p[1];
      if (n == 0) return 0;
      std::uint64_t v = little_endian(p + 2, n);
      if (n < 8 && (p[1 + n] & 0x80)) v |= ~std::uint64_t{0} << (8 * n);
      return static_cast<std::int64_t>(v);
    }
  }
}

double Checker::float_value(NodeId id) const {
  const std::uint8_t* p = data_ + offset(id) + 1;
  std::uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) bits = (bits << 8) | p[k];  // big-endian
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// --- the schema -----------------------------------------------------------------

bool Checker::is_call(NodeId id, Kind k, Name g) const {
  if (kind(id) != k) return false;
  const NodeId callable = extra(id).a;
  return static_cast<Name>(nodes_[callable].aux) == g;
}

std::span<const NodeId> Checker::call(NodeId id, Kind k, Name g, std::size_t n_args, bool built,
                                      const Ctx& c) const {
  if (!is_call(id, k, g)) bad(id, c, "is not made by " + global_text(g));
  const std::span<const NodeId> args = items(extra(id).b);
  if (args.size() != n_args) {
    bad(id, c, "is made with " + std::to_string(args.size()) + " arguments, not " +
                   std::to_string(n_args));
  }
  if (built != (state(id) != kNoNode)) {
    bad(id, c, built ? "lacks the state it is built with" : "is built with a state");
  }
  return args;
}

// The entries of a dict with text keys from a fixed table, by table position
// in `out` (kNoNode where absent). Returns the library set whose fields they
// are; a dict whose keys fit no set is refused.
std::uint8_t Checker::fields(NodeId dict, std::span<const Field> table, NodeId* out,
                             const Ctx& c) const {
  if (kind(dict) != Kind::kDict) bad(dict, c, "is not a dict");
  std::fill(out, out + table.size(), kNoNode);
  bool key_next = true;
  std::size_t slot = 0;
  each(dict, [&](NodeId v) {
    if (key_next) {
      if (kind(v) != Kind::kStr) bad(v, c, "has a key that is not text");
      const std::string_view name = payload(v);
      slot = table.size();
      for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].name == name) slot = i;
      }
      if (slot == table.size()) bad(v, Ctx{c.what, name}, "is not one the library writes");
      if (out[slot] != kNoNode) bad(v, Ctx{c.what, name}, "is given twice");
    } else {
      out[slot] = v;
    }
    key_next = !key_next;
  });
  std::uint8_t layouts = kBoth;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (out[i] != kNoNode) {
      layouts &= table[i].layouts;
    } else if (!(table[i].layouts & kOptional)) {
      layouts &= static_cast<std::uint8_t>(~table[i].layouts);
    }
  }
  layouts &= kBoth;
  if (layouts == 0) bad(dict, c, "holds another set of names than the library writes");
  return (layouts & kNew) ? kNew : kOld;
}

void Checker::none(NodeId id, const Ctx& c) const {
  if (kind(id) != Kind::kNone) bad(id, c, "is not None");
}

void Checker::boolean(NodeId id, bool value, const Ctx& c) const {
  if (kind(id) != (value ? Kind::kTrue : Kind::kFalse)) bad(id, c, value ? "is not True" : "is not False");
}

bool Checker::any_bool(NodeId id, const Ctx& c) const {
  if (kind(id) != Kind::kTrue && kind(id) != Kind::kFalse) bad(id, c, "is not a boolean");
  return kind(id) == Kind::kTrue;
}

std::int64_t Checker::integer(NodeId id, const Ctx& c) const {
  if (kind(id) != Kind::kInt) bad(id, c, "is not an integer of 64 bits");
  return int_value(id);
}

void Checker::integer(NodeId id, std::int64_t value, const Ctx& c) const {
  if (integer(id, c) != value) bad(id, c, "is not " + std::to_string(value));
}

void Checker::real(NodeId id, double value, const Ctx& c) const {
  if (kind(id) != Kind::kFloat || float_value(id) != value) {
    bad(id, c, "is not " + std::to_string(value));
  }
}

std::string_view Checker::text(NodeId id, const Ctx& c) const {
  if (kind(id) != Kind::kStr) bad(id, c, "is not text");
  return payload(id);
}

void Checker::text(NodeId id, std::string_view value, const Ctx& c) const {
  if (text(id, c) != value) bad(id, c, "is not '" + std::string(value) + "'");
}

void Checker::none_or_text(NodeId id, const Ctx& c) const {
  if (kind(id) != Kind::kNone && kind(id) != Kind::kStr) bad(id, c, "is neither None nor text");
}

std::span<const NodeId> Checker::tuple(NodeId id, std::size_t n, const Ctx& c) const {
  if (kind(id) != Kind::kTuple || items(id).size() != n) {
    bad(id, c, "is not a tuple of " + std::to_string(n));
  }
  return items(id);
}

void Checker::empty_list(NodeId id, const Ctx& c) const {
  if (kind(id) != Kind::kList || count(id) != 0) bad(id, c, "is not an empty list");
}

void Checker::empty_dict(NodeId id, const Ctx& c) const {
  if (kind(id) != Kind::kDict || count(id) != 0) bad(id, c, "is not an empty dict");
}

// numpy.dtype(code, False, True) with the one state NumPy gives that code.
const DtypeForm& Checker::dtype(NodeId id, Dtypes allowed,
                                const Ctx& c) const {
  const auto args = call(id, Kind::kReduce, Name::kDtype, 3, true, c);
  const DtypeForm* form = nullptr;
  if (kind(args[0]) == Kind::kStr) {
    for (const DtypeForm& f : kDtypes) {
      if (f.code == payload(args[0])) form = &f;
    }
  }
  if (form == nullptr || !(allowed & bit(form->type))) {
    bad(args[0], c, "has a dtype that is not stored there");
  }
  boolean(args[1], false, c);
  boolean(args[2], true, c);
  const Ctx s{"the state of a dtype"};
  const auto st = tuple(state(id), 8, s);
  integer(st[0], 3, s);
  text(st[1], form->order, s);
  none(st[2], s);
  if (form->type != Dtype::kNode) {
    none(st[3], s);
    none(st[4], s);
    integer(st[5], -1, s);
    integer(st[6], -1, s);
  } else {
    const auto names = tuple(st[3], std::size(kNodeFields), s);
    Field table[std::size(kNodeFields)];
    for (std::size_t i = 0; i < std::size(kNodeFields); ++i) {
      text(names[i], kNodeFields[i].name, s);
      table[i] = {kNodeFields[i].name, kBoth};
    }
    NodeId field[std::size(kNodeFields)];
    fields(st[4], table, field, Ctx{"a tree node field"});
    for (std::size_t i = 0; i < std::size(kNodeFields); ++i) {
      const Ctx f{"tree node field", kNodeFields[i].name};
      const auto entry = tuple(field[i], 2, f);
      dtype(entry[0], bit(kNodeFields[i].type), f);
      integer(entry[1], kNodeFields[i].offset, f);
    }
    integer(st[5], static_cast<std::int64_t>(kNodeSize), s);
    integer(st[6], 1, s);
  }
  integer(st[7], form->flags, s);
  return *form;
}

void Checker::hold(NodeId id, const Ctx& c) {
  if (nodes_[id].flags & kHeld) bad(id, c, "is held in a second place, where a bundle holds it once");
  nodes_[id].flags |= kHeld;
}

// _reconstruct(ndarray, (0,), b'b') built with (1, shape, dtype, fortran,
// data): the data must be exactly what the shape and the dtype take. Only a
// table's blocks may come in Fortran order. The array and its data are held
// here; data of at most one byte may be shared, as Python shares such bytes
// objects itself.
Array Checker::array(NodeId id, Dtypes allowed, int ndim, const Ctx& c, bool any_order) {
  const auto args = call(id, Kind::kReduce, Name::kReconstruct, 3, true, c);
  hold(id, c);
  if (kind(args[0]) != Kind::kGlobal || static_cast<Name>(nodes_[args[0]].aux) != Name::kNdarray) {
    bad(args[0], c, "is not made as a numpy.ndarray");
  }
  integer(tuple(args[1], 1, c)[0], 0, c);
  if (kind(args[2]) != Kind::kBytes || payload(args[2]) != "b") bad(args[2], c, "is not made as one");
  const auto st = tuple(state(id), 5, c);
  integer(st[0], 1, c);
  const auto shape = tuple(st[1], static_cast<std::size_t>(ndim), c);
  Array a{Dtype::kBool, ndim, {0, 0, 0}, st[4]};
  std::uint64_t elements = 1;
  for (int i = 0; i < ndim; ++i) {
    a.shape[i] = integer(shape[i], c);
    if (a.shape[i] < 0) bad(shape[i], c, "has a negative size");
    const auto dim = static_cast<std::uint64_t>(a.shape[i]);
    if (dim != 0 && elements > std::numeric_limits<std::uint64_t>::max() / dim) {
      bad(shape[i], c, "is larger than the model file");
    }
    elements *= dim;
  }
  const DtypeForm& form = dtype(st[2], allowed, c);
  a.type = form.type;
  if (any_order) {
    any_bool(st[3], c);
  } else {
    boolean(st[3], false, c);
  }
  if (a.type == Dtype::kObject) {
    if (kind(a.data) != Kind::kList || count(a.data) != elements) {
      bad(a.data, c, "does not hold a list of exactly its elements");
    }
    if (elements != 0) hold(a.data, c);
    plain_items(a.data, c);
  } else {
    if (elements > std::numeric_limits<std::uint64_t>::max() / form.itemsize ||
        kind(a.data) != Kind::kBytes || payload(a.data).size() != elements * form.itemsize) {
      bad(a.data, c, "does not hold bytes of exactly its size");
    }
    if (payload(a.data).size() > 1) hold(a.data, c);
  }
  return a;
}

// numpy.core.multiarray.scalar(dtype, bytes): a number of a dtype that holds
// no object, from bytes of exactly its size.
std::span<const std::uint8_t> Checker::scalar(NodeId id, Dtypes allowed, const Ctx& c) const {
  const auto args = call(id, Kind::kReduce, Name::kScalar, 2, false, c);
  const DtypeForm& form = dtype(args[0], allowed, c);
  if (kind(args[1]) != Kind::kBytes || payload(args[1]).size() != form.itemsize) {
    bad(args[1], c, "is not made from bytes of its size");
  }
  const std::string_view b = payload(args[1]);
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

bool plain_scalar(Kind k) {
  return k == Kind::kNone || k == Kind::kTrue || k == Kind::kFalse || k == Kind::kInt ||
         k == Kind::kBigInt || k == Kind::kFloat || k == Kind::kStr;
}

// A big integer beyond both int64 and uint64 (a LONG1 of 9 bytes whose top
// byte is 0 is a uint64).
bool Checker::wider_than_64_bits(NodeId id) const {
  const std::uint8_t* p = data_ + offset(id);
  return p[0] != 0x8a || p[1] > 9 || (p[1] == 9 && p[10] != 0);
}

// An object array's items: numbers, text, booleans or None. Integers stay
// within 64 bits, as a table read from a file holds them: wider ones can be
// chosen to share one hash, which makes every table operation quadratic.
void Checker::plain_items(NodeId list, const Ctx& c) {
  each(list, [&](NodeId v) {
    const Kind k = kind(v);
    if (!plain_scalar(k)) bad(v, c, "holds an object that is not a plain value");
    if (k == Kind::kBigInt && wider_than_64_bits(v)) bad(v, c, "holds an integer wider than 64 bits");
    if (k == Kind::kStr) {
      text_bytes_ += payload(v).size();
      if (text_bytes_ > kTextPerFileByte * size_ + kFixedBytes) {
        bad(v, c, "holds more text than the model file's size allows");
      }
    }
  });
}

void Checker::text_items(NodeId list, const Ctx& c) const {
  each(list, [&](NodeId v) {
    if (kind(v) != Kind::kStr) bad(v, c, "holds a name that is not text");
  });
}

// The settings of a decision tree as the forest makes it (fitted) or holds
// it as its template (not fitted): the library's defaults, with the forest's
// max_features and a drawn random_state in each fitted tree.
std::uint8_t Checker::tree_settings(NodeId id, bool fitted, std::string_view max_features,
                                    NodeId* f, const Ctx& c) const {
  call(id, Kind::kNewObj, Name::kTreeClassifier, 0, true, c);
  const std::span<const Field> table(kTreeClassifier, fitted ? kTreeFields : kTreeSettings);
  const std::uint8_t layout = fields(state(id), table, f, Ctx{"tree attribute"});
  auto at = [&](std::size_t i) { return Ctx{"tree setting", kTreeClassifier[i].name}; };
  text(f[tCriterion], "gini", at(tCriterion));
  text(f[tSplitter], "best", at(tSplitter));
  none(f[tMaxDepth], at(tMaxDepth));
  integer(f[tMinSamplesSplit], 2, at(tMinSamplesSplit));
  integer(f[tMinSamplesLeaf], 1, at(tMinSamplesLeaf));
  real(f[tMinWeightFractionLeaf], 0.0, at(tMinWeightFractionLeaf));
  if (fitted) {
    text(f[tMaxFeatures], max_features, at(tMaxFeatures));
    if (integer(f[tRandomState], at(tRandomState)) < 0) bad(f[tRandomState], at(tRandomState), "is negative");
  } else {
    none(f[tMaxFeatures], at(tMaxFeatures));
    none(f[tRandomState], at(tRandomState));
  }
  none(f[tMaxLeafNodes], at(tMaxLeafNodes));
  real(f[tMinImpurityDecrease], 0.0, at(tMinImpurityDecrease));
  none(f[tClassWeight], at(tClassWeight));
  real(f[tCcpAlpha], 0.0, at(tCcpAlpha));
  if (layout == kOld) {
    none(f[tMinImpuritySplit], at(tMinImpuritySplit));
    text(f[tPresort], "deprecated", at(tPresort));
  }
  text(f[tSklearnVersion], at(tSklearnVersion));
  return layout;
}

void Checker::forest(NodeId id) {
  const Ctx c{"the forest"};
  call(id, Kind::kNewObj, Name::kForest, 0, true, c);
  NodeId f[kForestFields];
  const std::uint8_t layout = fields(state(id), kForest, f, Ctx{"forest attribute"});
  const bool now = layout == kNew;
  auto at = [&](std::size_t i) { return Ctx{"forest setting", kForest[i].name}; };

  integer(f[fNEstimators], kEstimators, at(fNEstimators));
  none(f[fNJobs], at(fNJobs));
  integer(f[fVerbose], 0, at(fVerbose));
  boolean(f[fWarmStart], false, at(fWarmStart));
  boolean(f[fBootstrap], true, at(fBootstrap));
  boolean(f[fOobScore], false, at(fOobScore));
  none(f[fRandomState], at(fRandomState));
  none(f[fClassWeight], at(fClassWeight));
  none(f[fMaxSamples], at(fMaxSamples));
  text(f[fCriterion], "gini", at(fCriterion));
  none(f[fMaxDepth], at(fMaxDepth));
  integer(f[fMinSamplesSplit], 2, at(fMinSamplesSplit));
  integer(f[fMinSamplesLeaf], 1, at(fMinSamplesLeaf));
  real(f[fMinWeightFractionLeaf], 0.0, at(fMinWeightFractionLeaf));
  const std::string_view max_features = now ? "sqrt" : "auto";
  text(f[fMaxFeatures], max_features, at(fMaxFeatures));
  none(f[fMaxLeafNodes], at(fMaxLeafNodes));
  real(f[fMinImpurityDecrease], 0.0, at(fMinImpurityDecrease));
  real(f[fCcpAlpha], 0.0, at(fCcpAlpha));
  const auto expected_params = now ? std::span<const std::string_view>(kNewEstimatorParams)
                                    : std::span<const std::string_view>(kOldEstimatorParams);
  const auto params = tuple(f[fEstimatorParams], expected_params.size(), at(fEstimatorParams));
  for (std::size_t i = 0; i < params.size(); ++i) {
    text(params[i], expected_params[i], at(fEstimatorParams));
  }
  NodeId template_fields[kTreeFields];
  if (now) {
    text(f[fBaseEstimator], "deprecated", at(fBaseEstimator));
    for (std::size_t i : {fEstimator, fEstimatorUsed}) {
      if (tree_settings(f[i], false, {}, template_fields, at(i)) != layout) {
        bad(f[i], at(i), "is of another library version");
      }
    }
  } else {
    none(f[fMinImpuritySplit], at(fMinImpuritySplit));
    for (std::size_t i : {fBaseEstimator, fBaseEstimatorUsed}) {
      if (tree_settings(f[i], false, {}, template_fields, at(i)) != layout) {
        bad(f[i], at(i), "is of another library version");
      }
    }
  }

  const std::int64_t n_features = integer(f[fNFeaturesIn], at(fNFeaturesIn));
  if (n_features < 1) bad(f[fNFeaturesIn], at(fNFeaturesIn), "is less than one");
  if (!now) integer(f[fNFeatures], n_features, at(fNFeatures));
  if (f[fFeatureNamesIn] != kNoNode) {
    const Array names = array(f[fFeatureNamesIn], bit(Dtype::kObject), 1, at(fFeatureNamesIn));
    if (names.shape[0] != n_features) bad(f[fFeatureNamesIn], at(fFeatureNamesIn), "does not name every feature");
    text_items(names.data, at(fFeatureNamesIn));
  }
  integer(f[fNOutputs], 1, at(fNOutputs));
  const Array classes = array(f[fClasses], bit(Dtype::kFloat64), 1, at(fClasses));
  const std::int64_t n_classes = classes.shape[0];
  if (n_classes < 1) bad(f[fClasses], at(fClasses), "is empty");
  if (n_classes > kMostClasses) {
    bad(f[fClasses], at(fClasses), "holds more than " + std::to_string(kMostClasses) + " classes");
  }
  integer(f[fNClasses], n_classes, at(fNClasses));
  text(f[fSklearnVersion], at(fSklearnVersion));

  const NodeId trees = f[fEstimators];
  if (kind(trees) != Kind::kList || count(trees) != kEstimators) {
    bad(trees, at(fEstimators), "is not a list of " + std::to_string(kEstimators) + " trees");
  }
  each(trees, [&](NodeId t) { fitted_tree(t, layout, max_features, n_features, n_classes); });
}

void Checker::fitted_tree(NodeId id, std::uint8_t layout, std::string_view max_features,
                          std::int64_t n_features, std::int64_t n_classes) {
  const Ctx c{"a tree of the forest"};
  NodeId f[kTreeFields];
  if (tree_settings(id, true, max_features, f, c) != layout) bad(id, c, "is of another library version");
  auto at = [&](std::size_t i) { return Ctx{"tree attribute", kTreeClassifier[i].name}; };
  const std::size_t n = layout == kNew ? tNFeaturesIn : tNFeatures;
  integer(f[n], n_features, at(n));
  integer(f[tNOutputs], 1, at(tNOutputs));
  // The forest fits its trees on the positions of its classes, 0, 1, ...
  const Array own = array(f[tClasses], bit(Dtype::kFloat64), 1, at(tClasses));
  const auto* own_bytes = reinterpret_cast<const std::uint8_t*>(payload(own.data).data());
  bool positions = own.shape[0] == n_classes;
  for (std::int64_t i = 0; positions && i < n_classes; ++i) {
    const std::uint64_t bits = little_endian(own_bytes + 8 * i, 8);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    positions = v == static_cast<double>(i);
  }
  if (!positions) bad(f[tClasses], at(tClasses), "are not the positions of the forest's classes");
  const auto count_bytes = scalar(f[tNClasses], bit(Dtype::kInt64), at(tNClasses));
  if (static_cast<std::int64_t>(little_endian(count_bytes.data(), 8)) != n_classes) {
    bad(f[tNClasses], at(tNClasses), "is not the forest's number of classes");
  }
  const std::int64_t used = integer(f[tMaxFeaturesUsed], at(tMaxFeaturesUsed));
  if (used < 1 || used > n_features) bad(f[tMaxFeaturesUsed], at(tMaxFeaturesUsed), "is out of range");
  tree(f[tTree], n_features, n_classes);
}

// Tree(n_features, n_classes, n_outputs) built with its nodes and values.
void Checker::tree(NodeId id, std::int64_t n_features, std::int64_t n_classes) {
  const Ctx c{"a tree's nodes"};
  const auto args = call(id, Kind::kReduce, Name::kTree, 3, true, c);
  hold(id, c);
  integer(args[0], n_features, Ctx{"a tree's feature count"});
  const Array counts = array(args[1], bit(Dtype::kInt64), 1, Ctx{"a tree's class counts"});
  if (counts.shape[0] != 1 ||
      static_cast<std::int64_t>(little_endian(
          reinterpret_cast<const std::uint8_t*>(payload(counts.data).data()), 8)) != n_classes) {
    bad(args[1], Ctx{"a tree's class counts"}, "are not the forest's");
  }
  integer(args[2], 1, Ctx{"a tree's output count"});
  static constexpr Field kState[] = {
      {"max_depth", kBoth}, {"node_count", kBoth}, {"nodes", kBoth}, {"values", kBoth}};
  NodeId f[4];
  fields(state(id), kState, f, Ctx{"tree state"});
  const std::int64_t node_count = integer(f[1], Ctx{"tree state", "node_count"});
  if (node_count < 1) bad(f[1], Ctx{"tree state", "node_count"}, "is less than one");
  const std::int64_t depth = integer(f[0], Ctx{"tree state", "max_depth"});
  if (depth < 0 || depth >= node_count) bad(f[0], Ctx{"tree state", "max_depth"}, "is out of range");
  const Array nodes = array(f[2], bit(Dtype::kNode), 1, Ctx{"tree state", "nodes"});
  if (nodes.shape[0] != node_count) bad(f[2], Ctx{"tree state", "nodes"}, "are not node_count");
  const Array values = array(f[3], bit(Dtype::kFloat64), 3, Ctx{"tree state", "values"});
  if (values.shape[0] != node_count || values.shape[1] != 1 || values.shape[2] != n_classes) {
    bad(f[3], Ctx{"tree state", "values"}, "do not fit the nodes and classes");
  }
  const std::string_view records = payload(nodes.data);
  if (!trees::walkable_records({reinterpret_cast<const std::uint8_t*>(records.data()), records.size()},
                               kNodeSize, 0, 8, 16, n_features)) {
    bad(nodes.data, Ctx{"a decision tree"}, "has nodes that lead astray");
  }
}

// _new_Index(cls, {...}): a RangeIndex, or an Index of objects, int64 or
// float64 values. Returns its length.
std::int64_t Checker::index(NodeId id, const Ctx& c) {
  const auto args = call(id, Kind::kReduce, Name::kNewIndex, 2, false, c);
  if (kind(args[0]) != Kind::kGlobal) bad(args[0], c, "is not of an index class");
  const auto cls = static_cast<Name>(nodes_[args[0]].aux);
  if (cls == Name::kRangeIndex) {
    static constexpr Field kRange[] = {
        {"name", kBoth}, {"start", kBoth}, {"stop", kBoth}, {"step", kBoth}};
    NodeId f[4];
    fields(args[1], kRange, f, c);
    none_or_text(f[0], c);
    const std::int64_t start = integer(f[1], c);
    const std::int64_t stop = integer(f[2], c);
    const std::int64_t step = integer(f[3], c);
    if (step == 0) bad(f[3], c, "has a step of 0");
    // len(range(start, stop, step)), exact over all of 64 bits: the span and
    // the stride are taken as unsigned differences, which cannot overflow.
    const bool up = step > 0;
    const bool empty = up ? stop <= start : stop >= start;
    const std::uint64_t span = up ? static_cast<std::uint64_t>(stop) - static_cast<std::uint64_t>(start)
                                  : static_cast<std::uint64_t>(start) - static_cast<std::uint64_t>(stop);
    const std::uint64_t stride =
        up ? static_cast<std::uint64_t>(step) : std::uint64_t{0} - static_cast<std::uint64_t>(step);
    const std::uint64_t length = empty ? 0 : (span - 1) / stride + 1;
    // A range holds no data; it may not be longer than the file all the same.
    if (length > size_) bad(id, c, "is longer than the model file allows");
    return static_cast<std::int64_t>(length);
  }
  Dtype type;
  switch (cls) {
    case Name::kIndex:
      type = Dtype::kObject;
      break;
    case Name::kInt64Index:
      type = Dtype::kInt64;
      break;
    case Name::kFloat64Index:
      type = Dtype::kFloat64;
      break;
    default:
      bad(args[0], c, "is not of an index class");
  }
  return index_values(args[1], type, c).shape[0];
}

// The state of an Index that holds its values, {data, name}: its values.
Array Checker::index_values(NodeId state, Dtype type, const Ctx& c) {
  static constexpr Field kIndexFields[] = {{"data", kBoth}, {"name", kBoth}};
  NodeId f[2];
  fields(state, kIndexFields, f, c);
  none_or_text(f[1], c);
  return array(f[0], bit(type), 1, c);
}

// The columns of a raw table: an Index of the record columns, by name, in
// the order the module reads them. No other table is stored, and a table
// of other columns could make an update's merge with the new records far
// larger than the file: a range of a million columns takes a few bytes.
void Checker::record_columns(NodeId id) {
  const Ctx c{"the raw table's columns"};
  const auto args = call(id, Kind::kReduce, Name::kNewIndex, 2, false, c);
  if (kind(args[0]) != Kind::kGlobal || static_cast<Name>(nodes_[args[0]].aux) != Name::kIndex) {
    bad(args[0], c, "are not an Index of the record columns");
  }
  const Array names = index_values(args[1], Dtype::kObject, c);
  if (names.shape[0] != static_cast<std::int64_t>(orlumet::kRecordColumns)) {
    bad(names.data, c, "are not the " + std::to_string(orlumet::kRecordColumns) + " record columns");
  }
  std::size_t i = 0;
  each(names.data, [&](NodeId v) {
    if (kind(v) != Kind::kStr || payload(v) != orlumet::record_column(i)) {
      bad(v, c, "are not the record columns: column " + std::to_string(i) + " is not '" +
                    std::string(orlumet::record_column(i)) + "'");
    }
    ++i;
  });
}

// [columns, rows]: the columns checked, the number of rows returned.
std::int64_t Checker::axes(NodeId list) {
  const Ctx c{"the raw table's axes"};
  if (kind(list) != Kind::kList || count(list) != 2) bad(list, c, "are not a list of two");
  NodeId axis[2];
  std::size_t i = 0;
  each(list, [&](NodeId v) { axis[i++] = v; });
  record_columns(axis[0]);
  return index(axis[1], Ctx{"the raw table's rows"});
}

// One block of the table: its values (a row per column it holds) and the
// columns it holds, a slice or an array of positions. Every column of the
// table is held by exactly one block; `scratch_` marks those seen.
void Checker::block(NodeId values, NodeId placement, std::int64_t rows) {
  const Ctx c{"a block of the raw table"};
  const Array a = array(values, kBlockTypes, 2, c, true);
  const auto columns = static_cast<std::int64_t>(scratch_.size());
  std::int64_t held = 0;
  auto hold = [&](std::int64_t column, NodeId where) {
    if (column < 0 || column >= columns || scratch_[static_cast<std::size_t>(column)]) {
      bad(where, c, "holds a column it cannot");
    }
    scratch_[static_cast<std::size_t>(column)] = 1;
    ++held;
  };
  if (is_call(placement, Kind::kReduce, Name::kSlice)) {
    const auto s = call(placement, Kind::kReduce, Name::kSlice, 3, false, c);
    const std::int64_t start = integer(s[0], c);
    const std::int64_t stop = integer(s[1], c);
    const std::int64_t step = integer(s[2], c);
    if (start < 0 || stop > columns || step < 1) bad(placement, c, "holds columns it cannot");
    const std::int64_t n = start < stop ? (stop - start - 1) / step + 1 : 0;
    for (std::int64_t i = 0; i < n; ++i) hold(start + i * step, placement);
  } else {
    const Array at = array(placement, bit(Dtype::kInt64), 1, c);
    const auto* p = reinterpret_cast<const std::uint8_t*>(payload(at.data).data());
    for (std::int64_t i = 0; i < at.shape[0]; ++i) {
      hold(static_cast<std::int64_t>(little_endian(p + 8 * i, 8)), placement);
    }
  }
  if (held == 0) bad(placement, c, "holds no column");
  if (a.shape[0] != held || a.shape[1] != rows) bad(values, c, "does not fit its columns and rows");
}

void Checker::frame(NodeId id) {
  const Ctx c{"the raw table"};
  call(id, Kind::kNewObj, Name::kDataFrame, 0, true, c);
  NodeId f[kFrameFields];
  const std::uint8_t layout = fields(state(id), kFrame, f, Ctx{"raw table attribute"});
  auto at = [&](std::size_t i) { return Ctx{"raw table attribute", kFrame[i].name}; };
  text(f[dTyp], "dataframe", at(dTyp));
  empty_list(f[dMetadata], at(dMetadata));
  empty_dict(f[dAttrs], at(dAttrs));
  if (layout == kNew) {
    static constexpr Field kFlags[] = {{"allows_duplicate_labels", kBoth}};
    NodeId flag;
    fields(f[dFlags], kFlags, &flag, at(dFlags));
    any_bool(flag, at(dFlags));
  }
  const Ctx m{"the raw table's block manager"};
  const NodeId mgr = f[dMgr];
  NodeId axes_list;
  NodeId block_items = kNoNode;  // the old layout's indexes of each block's columns
  Buffer<BlockRef> blocks(budget_);
  if (layout == kNew) {
    const auto args = call(mgr, Kind::kReduce, Name::kBlockManager, 2, false, m);
    if (kind(args[0]) != Kind::kTuple) bad(args[0], m, "does not hold a tuple of blocks");
    axes_list = args[1];
    for (NodeId b : items(args[0])) {
      const auto parts = call(b, Kind::kReduce, Name::kUnpickleBlock, 3, false, Ctx{"a block"});
      integer(parts[2], 2, Ctx{"a block's dimensions"});
      blocks.push(BlockRef{parts[0], parts[1]}, offset(b));
    }
  } else {
    call(mgr, Kind::kNewObj, Name::kBlockManager, 0, true, m);
    const auto st = tuple(state(mgr), 4, m);
    // The first three are kept for old readers and ignored on loading; they
    // are built all the same, so they are checked as well. The axes and the
    // block values are the very objects of the fourth, which is checked.
    if (kind(st[1]) != Kind::kList || kind(st[2]) != Kind::kList) bad(st[1], m, "is not as pandas writes it");
    block_items = st[2];
    static constexpr Field kExtra[] = {{"0.14.1", kBoth}};
    static constexpr Field kManager[] = {{"axes", kBoth}, {"blocks", kBoth}};
    NodeId inner;
    fields(st[3], kExtra, &inner, m);
    NodeId g[2];
    fields(inner, kManager, g, m);
    axes_list = g[0];
    if (st[0] != axes_list) bad(st[0], m, "holds other axes than its blocks' state");
    if (kind(g[1]) != Kind::kList || count(g[1]) != count(st[1]) || count(g[1]) != count(st[2])) {
      bad(g[1], m, "does not hold a list of its blocks");
    }
    static constexpr Field kBlock[] = {{"values", kBoth}, {"mgr_locs", kBoth}};
    each(g[1], [&](NodeId b) {
      NodeId parts[2];
      fields(b, kBlock, parts, Ctx{"a block"});
      blocks.push(BlockRef{parts[0], parts[1]}, offset(b));
    });
    std::size_t k = 0;
    each(st[1], [&](NodeId v) {
      if (v != blocks[k++].values) bad(v, m, "holds other block values than its blocks' state");
    });
  }
  const std::int64_t rows = axes(axes_list);
  if (block_items != kNoNode) each(block_items, [&](NodeId v) { index(v, Ctx{"a block's columns"}); });
  const std::size_t columns = orlumet::kRecordColumns;
  scratch_.assign(columns, 0, offset(axes_list));
  for (std::size_t i = 0; i < blocks.size(); ++i) block(blocks[i].values, blocks[i].placement, rows);
  for (std::size_t i = 0; i < columns; ++i) {
    if (!scratch_[i]) bad(mgr, m, "leaves a column without a block");
  }
}

// A parameter set: text keys, each with a plain value: None, a boolean, a
// number (NumPy's numbers too: the parameter check takes a float64 for a
// float), text, or lists, tuples and dicts of those.
void Checker::params(NodeId id) {
  const Ctx c{"the parameter set"};
  if (kind(id) != Kind::kDict) bad(id, c, "is not a dict");
  if (heights_.size() == 0) heights_.assign(nodes_.size(), 0, offset(id));
  bool key_next = true;
  NodeId key = kNoNode;
  each(id, [&](NodeId v) {
    if (key_next) {
      key = v;
      if (kind(v) != Kind::kStr) bad(v, c, "has a key that is not text");
    } else {
      try {
        nesting(v, 0);
      } catch (Refused& r) {
        r.param_key = std::string(payload(key));
        throw;
      }
    }
    key_next = !key_next;
  });
}

// How deep lists, tuples and dicts nest in a parameter value, each found
// once in `heights_` (0: not yet, otherwise depth + 1): values may be shared.
int Checker::nesting(NodeId id, int depth) {
  const Ctx c{"a parameter value"};
  const Kind k = kind(id);
  if (plain_scalar(k)) return 0;
  if (is_call(id, Kind::kReduce, Name::kScalar)) {
    scalar(id, bit(Dtype::kBool) | bit(Dtype::kInt64) | bit(Dtype::kUInt64) | bit(Dtype::kFloat64) |
                   bit(Dtype::kNarrow),
           c);
    return 0;
  }
  if (k != Kind::kTuple && k != Kind::kList && k != Kind::kDict) {
    bad(id, c, "is not one a model file stores");
  }
  int height = heights_[id];
  if (height == 0) {
    if (depth >= kParamDepth) bad(id, c, "nests deeper than " + std::to_string(kParamDepth));
    int below = 0;
    if (k == Kind::kTuple) {
      for (NodeId v : items(id)) below = std::max(below, nesting(v, depth + 1));
    } else {
      bool key_next = k == Kind::kDict;
      each(id, [&](NodeId v) {
        // Keys of at most 64 bits: wider integers can be chosen to share one
        // hash, which makes building the dict quadratic.
        if (key_next && (!plain_scalar(kind(v)) || kind(v) == Kind::kBigInt)) {
          bad(v, c, "has a key that is not a plain value of at most 64 bits");
        }
        if (!key_next) below = std::max(below, nesting(v, depth + 1));
        if (k == Kind::kDict) key_next = !key_next;
      });
    }
    height = below + 1;
    heights_[id] = static_cast<std::uint8_t>(height);
  }
  if (depth + height > kParamDepth) bad(id, c, "nests deeper than " + std::to_string(kParamDepth));
  return height;
}

void Checker::bundle(NodeId root) {
  const Ctx c{"the model file's object"};
  if (kind(root) != Kind::kTuple) bad(root, c, "is not a tuple");
  const auto members = items(root);
  if (members.size() == 3) {
    forest(members[0]);
    frame(members[1]);
    params(members[2]);
    return;
  }
  // Not three members: each must still be a member of a bundle, and the
  // reader then ends in the host's unpacking error. A member that stands
  // there more than once is checked once.
  for (NodeId m : members) {
    if (nodes_[m].flags & kChecked) continue;
    nodes_[m].flags |= kChecked;
    if (is_call(m, Kind::kNewObj, Name::kForest)) {
      forest(m);
    } else if (is_call(m, Kind::kNewObj, Name::kDataFrame)) {
      frame(m);
    } else if (kind(m) == Kind::kDict) {
      params(m);
    } else {
      bad(m, Ctx{"a bundle member"}, "is neither a forest, a table nor a parameter set");
    }
  }
}

template <class Phase>
std::optional<Refusal> run(std::span<const std::uint8_t> file, Usage* usage, Phase phase) {
  Budget budget(memory_bound(file.size()));
  std::optional<Refusal> refusal;
  {
    Checker checker(file, budget);
    try {
      phase(checker, checker.walk());
    } catch (Refused& r) {
      refusal = Refusal{r.offset, std::move(r.what), std::move(r.param_key)};
    }
  }
  if (usage != nullptr) usage->peak_bytes = budget.peak();
  return refusal;
}

}  // namespace

std::size_t memory_bound(std::size_t size) {
  const std::size_t most = std::numeric_limits<std::size_t>::max();
  if (size > (most - kFixedBytes) / kBytesPerFileByte) return most;
  return size * kBytesPerFileByte + kFixedBytes;
}

std::optional<Refusal> check_bundle(std::span<const std::uint8_t> file, Usage* usage) {
  return run(file, usage, [](Checker& c, NodeId root) { c.bundle(root); });
}

std::optional<Refusal> check_parameter_set(std::span<const std::uint8_t> file, Usage* usage) {
  return run(file, usage, [](Checker& c, NodeId root) { c.parameter_set(root); });
}

}  // namespace hdd::bundles
