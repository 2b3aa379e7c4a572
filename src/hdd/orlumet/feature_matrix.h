// The classifier's input: every column but the serial, the date and the
// label, in ascending order of column name, wherever it is fitted or applied.
#pragma once

#include <pybind11/pybind11.h>

namespace hdd::orlumet {

namespace py = pybind11;

// table[feature columns].sort_index(axis=1), in one selection: the columns
// are put in pandas' own label order first, so the table is copied once.
py::object feature_matrix(const py::module_& mod, py::handle table);

}  // namespace hdd::orlumet
