// feature_generation(df, column, param): the change-per-day and rolling-sum
// features of a prepared SMART table. The per-disk arithmetic runs in the
// native kernel over the table's column arrays; this file only takes the
// arrays out of the table, calls the kernel and stores the columns.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hdd/common/errors.h"
#include "hdd/common/numpy_views.h"
#include "hdd/common/py_helpers.h"
#include "hdd/orlumet/bindings.h"
#include "hdd/orlumet/feature_kernel.h"

namespace hdd::orlumet {

namespace {

namespace kernel = hdd::features;




py::object concat(py::handle a, const char* suffix) {
  return steal(PyNumber_Add(a.ptr(), py::str(suffix).ptr()));
}


// The pieces of the caller's table the kernel works on.
struct Table {
  py::module_ mod;
  py::object pd;
  py::object np;
  py::object df;
  py::object sn_name;
  kernel::DiskRows disks;
  std::size_t n = 0;

  py::object column(py::handle name) const { return get_item(df, name); }

  bool is_float64(py::handle series) const {
    return equals(series.attr("dtype"), np.attr("dtype")("float64"));
  }

  // A value column as doubles; columns that do not hold numbers are refused.
  DoubleArray numbers(py::handle name) const {
    py::object series = column(name);
    py::object types = pd.attr("api").attr("types");
    if (!truth(types.attr("is_numeric_dtype")(series.attr("dtype")))) {
      raise(PyExc_TypeError, ("column " + repr_text(name) + " does not hold numbers").c_str());
    }
    py::object values;
    if (is_instance(series.attr("dtype"), np.attr("dtype"))) {
      values = np.attr("asarray")(series.attr("values"), py::arg("dtype") = "float64");
    } else {
      values = series.attr("to_numpy")(py::arg("dtype") = "float64",
                                       py::arg("na_value") = np.attr("nan"));
    }
    return as_doubles(values);
  }
};

Table open_table(const py::module_& mod, py::handle df) {
  Table t{mod, mod.attr("pd"), mod.attr("np"), py::reinterpret_borrow<py::object>(df),
          mod.attr("SN_COL_NAME"), {}, 0};
  if (!is_instance(df, t.pd.attr("DataFrame"))) raise(PyExc_TypeError, "df is not a DataFrame");
  if (!truth(t.df.attr("columns").attr("is_unique"))) {
    raise(PyExc_ValueError, "the table's column names are not unique");
  }
  py::object serials = t.column(t.sn_name);
  py::tuple factorized = t.pd.attr("factorize")(serials);
  Int64Array codes = as_int64(factorized[0]);
  const auto n_groups = static_cast<std::int64_t>(py::len(factorized[1]));
  t.disks = kernel::group_rows(view(codes), n_groups);
  t.n = t.disks.n_rows;
  return t;
}

// Nanoseconds of the time column; a column that holds no dates or durations
// fails with pandas' own error for date access.
Int64Array time_ns(const Table& t, py::handle name) {
  py::object series = t.column(name);
  const std::string kind = series.attr("dtype").attr("kind").cast<std::string>();
  if (kind != "M" && kind != "m") {
    py::object accessor = series.attr("dt");  // pandas' own error for date access
    raise(PyExc_TypeError, ("column " + repr_text(name) + " does not hold dates").c_str());
  }
  // Nanoseconds whatever unit the column is kept in (an aware column's values
  // are its UTC instants).
  py::object values = t.np.attr("asarray")(series.attr("values"));
  values = values.attr("astype")(kind == "M" ? "datetime64[ns]" : "timedelta64[ns]",
                                 py::arg("copy") = false);
  return as_int64(values.attr("view")("int64"));
}

// Adds or replaces a column of the caller's table. pandas copies an array it
// stores as a column, so the array may be reused or changed afterwards;
// should a version keep the array itself, the column gets a copy instead.
void store_column(const Table& t, py::handle name, const py::array& values) {
  set_item(t.df, name, values);
  py::array stored = py::array(t.np.attr("asarray")(t.column(name).attr("values")));
  if (stored.data() == values.data()) set_item(t.df, name, values.attr("copy")());
}

struct Names {
  std::vector<py::object> value;
  std::vector<py::object> diff;
  std::vector<py::object> cursum;
  std::vector<py::object> cur_diff;
};

Names feature_names(const Table& t, py::handle column, bool roll_sum) {
  Names names;
  for (py::handle c : column) names.value.push_back(py::reinterpret_borrow<py::object>(c));
  for (const py::object& c : names.value) {
    names.diff.push_back(concat(c, "_diff"));
    names.cursum.push_back(concat(c, "_cursum"));
    if (roll_sum) names.cur_diff.push_back(concat(c, "_cur_diff"));
  }
  // Every name the call writes must be distinct, and none may be an input the
  // call still reads, or one result would overwrite another.
  py::set seen;
  auto claim = [&](py::handle name, const char* what) {
    if (seen.contains(name)) {
      raise(PyExc_ValueError, (repr_text(name) + " is " + what + " already").c_str());
    }
    seen.add(name);
  };
  claim(t.sn_name, "a key column");
  claim(t.mod.attr("TIME_COL_NAME"), "a key column");
  claim(t.mod.attr("CNT_COL_NAME"), "a generated column");
  for (const py::object& c : names.value) claim(c, "a value column");
  for (const auto* list : {&names.diff, &names.cursum, &names.cur_diff}) {
    for (const py::object& c : *list) claim(c, "a value or generated column");
  }
  return names;
}

// The rolling-sum window when the kernel can take it: an integer as pandas
// tells one (a NumPy integer too, a boolean not) from 0 to the largest
// 64-bit value.
std::optional<std::int64_t> kernel_window(const py::module_& mod, py::handle long_period) {
  py::object types = mod.attr("pd").attr("api").attr("types");
  if (!truth(types.attr("is_integer")(long_period))) return std::nullopt;
  py::object value = steal(PyNumber_Index(long_period.ptr()));
  int overflow = 0;
  const long long w = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || w < 0) return std::nullopt;
  return static_cast<std::int64_t>(w);
}

py::set key_names(const Table& t) {
  py::set keys;
  for (const char* k : {"SN_COL_NAME", "TIME_COL_NAME", "FAULT_COL_NAME"}) keys.add(t.mod.attr(k));
  return keys;
}

// pandas' grouped back-fill and zero fill, for a feature column that is not
// float64 (only direct callers pass those); None when nothing would change.
py::object filled_by_pandas(const Table& t, py::handle series, py::handle name) {
  if (t.disks.ungrouped == 0 && !truth(series.attr("isna")().attr("any")())) return py::none();
  py::object grouped = get_item(t.df.attr("groupby")(t.sn_name), name);
  return grouped.attr("bfill")().attr("fillna")(0).attr("array");
}

// Back-fills and zero-fills, within each disk, the feature columns of a table
// that keeps its own columns (the flag for the change-per-day features off).
void fill_in_place(const Table& t) {
  py::set keys = key_names(t);
  for (py::handle name : py::list(t.df.attr("columns"))) {
    if (keys.contains(name)) continue;
    py::object series = t.column(name);
    if (t.is_float64(series)) {
      DoubleArray values = as_doubles(t.np.attr("asarray")(series.attr("values")));
      if (!kernel::needs_fill(t.disks, view(values))) continue;
      DoubleArray filled(static_cast<py::ssize_t>(t.n));
      kernel::fill_within_disk(t.disks, view(values), mutable_view(filled));
      set_item(t.df, name, filled);
    } else {
      py::object filled = filled_by_pandas(t, series, name);
      if (!filled.is_none()) set_item(t.df, name, filled);
    }
  }
}

// The columns of the result, known before the caller's table is extended:
// its present columns, then the generated ones it does not hold yet, in the
// order they are added, without "count" and the cumulative sums. Every
// float64 column goes into one block that the kernel writes, row by row (a
// float label column as it is), so that pandas has no blocks to merge later.
struct ResultPlan {
  struct Column {
    py::object name;
    std::ptrdiff_t block_row;  // -1: inserted as a column of its own
  };
  std::vector<Column> columns;
  std::vector<py::object> block_names;
  std::vector<py::object> block_sources;  // None for generated columns
  std::vector<bool> block_fill;           // feature columns are filled, labels copied
  py::dict generated_row;                 // generated name -> block row
  DoubleArray block;

  std::span<double> row(const Table& t, py::handle name) {
    const auto r = py::cast<std::size_t>(generated_row[name]);
    return {block.mutable_data() + r * t.n, t.n};
  }
};

ResultPlan plan_result(const Table& t, const Names& names) {
  py::list order(t.df.attr("columns"));
  py::set present(order);
  py::set generated;
  auto append_new = [&](const std::vector<py::object>& list) {
    for (const py::object& name : list) {
      generated.add(name);
      if (!present.contains(name)) {
        order.append(name);
        present.add(name);
      }
    }
  };
  append_new(names.diff);
  py::set dropped;
  dropped.add(t.mod.attr("CNT_COL_NAME"));
  for (const py::object& c : names.cursum) dropped.add(c);
  append_new(names.cur_diff);

  py::set keys = key_names(t);
  ResultPlan plan;
  for (py::handle h : order) {
    if (dropped.contains(h)) continue;
    auto name = py::reinterpret_borrow<py::object>(h);
    const auto next_row = static_cast<std::ptrdiff_t>(plan.block_names.size());
    if (generated.contains(h)) {
      plan.generated_row[name] = py::int_(next_row);
      plan.block_names.push_back(name);
      plan.block_sources.push_back(py::none());
      plan.block_fill.push_back(true);
      plan.columns.push_back({name, next_row});
    } else if (t.is_float64(t.column(h)) && !h.equal(t.sn_name) &&
               !h.equal(t.mod.attr("TIME_COL_NAME"))) {
      plan.block_names.push_back(name);
      plan.block_sources.push_back(t.column(h));
      plan.block_fill.push_back(!keys.contains(h));
      plan.columns.push_back({name, next_row});
    } else {
      plan.columns.push_back({name, -1});
    }
  }
  plan.block = DoubleArray(
      {static_cast<py::ssize_t>(plan.block_names.size()), static_cast<py::ssize_t>(t.n)});
  return plan;
}

py::object build_result(const Table& t, ResultPlan& plan) {
  double* out = plan.block.mutable_data();
  for (std::size_t i = 0; i < plan.block_names.size(); ++i) {
    if (plan.block_sources[i].is_none()) continue;
    std::span<double> row(out + i * t.n, t.n);
    DoubleArray values = as_doubles(t.np.attr("asarray")(plan.block_sources[i].attr("values")));
    if (plan.block_fill[i] && kernel::needs_fill(t.disks, view(values))) {
      kernel::fill_within_disk(t.disks, view(values), row);
    } else if (t.n != 0) {
      std::memcpy(row.data(), values.data(), t.n * sizeof(double));
    }
  }
  py::list block_columns;
  for (const py::object& name : plan.block_names) block_columns.append(name);
  // The block is (columns, rows); its transpose is what a table is made of,
  // and pandas keeps the block as it is instead of copying it.
  py::object result = t.pd.attr("DataFrame")(
      plan.block.attr("T"), py::arg("index") = t.df.attr("index"),
      py::arg("columns") = block_columns, py::arg("copy") = false);
  py::set keys = key_names(t);
  for (std::size_t pos = 0; pos < plan.columns.size(); ++pos) {
    const ResultPlan::Column& col = plan.columns[pos];
    if (col.block_row >= 0) continue;
    py::object series = t.column(col.name);
    py::object values = keys.contains(col.name) ? py::none() : filled_by_pandas(t, series, col.name);
    if (values.is_none()) values = series.attr("array");
    result.attr("insert")(pos, col.name, values);
  }
  return result;
}

// The rolling sums and the early records' cumulative sums, made by pandas
// itself on the caller's table, for a window the kernel does not take (a
// boolean, a float, a negative or a value past 64 bits): pandas' own error
// ends the call, where and as the installed version raises it; a window it
// takes after all gives its own sums. The result gets them filled within
// each disk.
void rolling_sums_by_pandas(const Table& t, const Names& names, py::handle long_period,
                            ResultPlan& plan) {
  py::list diff;
  for (const py::object& name : names.diff) diff.append(name);
  py::object period = py::reinterpret_borrow<py::object>(long_period);
  py::cpp_function per_disk([period](py::object x) {
    return x.attr("rolling")(period, py::arg("min_periods") = 0).attr("sum")();
  });
  py::object sums = get_item(t.df.attr("groupby")(t.sn_name), diff).attr("apply")(per_disk);
  if (py::cast<int>(sums.attr("index").attr("nlevels")) > 1) {
    sums = sums.attr("reset_index")(0, py::arg("drop") = true);
  }
  py::list cur_diff;
  for (const py::object& name : names.cur_diff) cur_diff.append(name);
  set_item(t.df, cur_diff, sums);
  py::object count = t.column(t.mod.attr("CNT_COL_NAME"));
  py::object early = steal(PyObject_RichCompare(count.ptr(), period.ptr(), Py_LT));
  py::object loc = t.df.attr("loc");
  for (std::size_t i = 0; i < names.cur_diff.size(); ++i) {
    set_item(loc, py::make_tuple(early, names.cur_diff[i]), t.column(names.cursum[i]));
  }
  for (const py::object& name : names.cur_diff) {
    DoubleArray values =
        as_doubles(t.np.attr("asarray")(t.column(name).attr("values"), py::arg("dtype") = "float64"));
    kernel::fill_within_disk(t.disks, view(values), plan.row(t, name));
  }
}

py::object feature_generation_impl(const Call& c) {
  const py::module_& mod = c.mod;
  py::handle df = c[0];
  py::handle column = c[1];
  py::handle param = c[2];

  if (!truth(get_item(param, mod.attr("IS_DIFF_FEATURE")))) {
    Table t = open_table(mod, df);
    fill_in_place(t);
    return t.df;
  }
  // The rolling-sum flag and window are looked at now, to lay out the
  // result, but a failure to read them is reported where the steps reach
  // them: after the rates, the count and the cumulative sums are stored.
  std::optional<py::error_already_set> deferred;
  bool roll_sum = false;
  py::object long_period;
  std::optional<std::int64_t> window;
  try {
    roll_sum = truth(get_item(param, mod.attr("IS_DIFF_ROLL_SUM_FEATURE")));
    if (roll_sum) {
      long_period = get_item(param, mod.attr("LONG_PERIOD"));
      window = kernel_window(mod, long_period);
    }
  } catch (py::error_already_set& e) {
    deferred.emplace(std::move(e));
  }

  Table t = open_table(mod, df);
  Int64Array times = time_ns(t, mod.attr("TIME_COL_NAME"));
  Names names = feature_names(t, column, roll_sum);
  if (names.value.empty()) raise(PyExc_IndexError, "list index out of range");
  std::vector<DoubleArray> values;
  for (const py::object& name : names.value) values.push_back(t.numbers(name));
  ResultPlan plan = plan_result(t, names);

  const auto n = static_cast<py::ssize_t>(t.n);
  DoubleArray gaps(n);
  kernel::day_gaps(t.disks, view(times), mutable_view(gaps));

  // The caller's table receives the columns in this order: the rates, the
  // running count, the cumulative sums, the rolling sums. The result gets the
  // rates and rolling sums filled within each disk.
  auto stored = [&](const py::object& name) {
    return as_doubles(t.np.attr("asarray")(t.column(name).attr("values")));
  };
  DoubleArray buffer(n);
  for (std::size_t i = 0; i < names.value.size(); ++i) {
    kernel::change_per_day(t.disks, view(values[i]), view(gaps), mutable_view(buffer),
                           plan.row(t, names.diff[i]));
    store_column(t, names.diff[i], buffer);
  }
  DoubleArray count(n);
  kernel::running_count(t.disks, view(values[0]), mutable_view(count));
  values.clear();
  store_column(t, mod.attr("CNT_COL_NAME"), count);

  // The sums read the rates as the caller's table holds them, a column at a
  // time through the one buffer, which stays in cache.
  for (std::size_t i = 0; i < names.value.size(); ++i) {
    kernel::cumulative_sum(t.disks, view(stored(names.diff[i])), mutable_view(buffer));
    store_column(t, names.cursum[i], buffer);
  }
  if (deferred) throw *deferred;
  if (roll_sum && !window) {
    rolling_sums_by_pandas(t, names, long_period, plan);
    return build_result(t, plan);
  }
  for (std::size_t i = 0; i < names.cur_diff.size(); ++i) {
    kernel::rolling_sum(t.disks, view(stored(names.diff[i])), *window, view(count),
                        view(stored(names.cursum[i])), mutable_view(buffer),
                        plan.row(t, names.cur_diff[i]));
    store_column(t, names.cur_diff[i], buffer);
  }
  return build_result(t, plan);
}

}  // namespace

const FunctionDef kFeatureGeneration{"feature_generation", {"df", "column", "param"}, 3,
                                     &feature_generation_impl};

}  // namespace hdd::orlumet
