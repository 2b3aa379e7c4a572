// The model file: one pickled tuple (classifier, raw table, parameter set).
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

namespace hdd::orlumet {

namespace py = pybind11;

// Makes sure the model file can be opened for writing at `path`, and that
// its directory takes the new file it is written to first, without changing
// what is there: a file it has to create is removed again. Refuses what
// write_bundle would refuse (see output_target).
void probe_output(const py::module_& mod, py::handle path);

// Reads the one object of the model file at `path` and returns its three
// members. Only the globals a model bundle is made of are resolved; any other
// ends the call with pickle.UnpicklingError before anything of it runs.
std::vector<py::object> read_bundle(const py::module_& mod, py::handle path);

// Writes `bundle` to `path` so that a failed write leaves the file that was
// there as it was: into a new file beside it (0600, then the bits and owner
// of the file it replaces), flushed to disk, then renamed over it. Links in
// `path` are followed as output_target says.
void write_bundle(const py::module_& mod, py::handle path, py::handle bundle);

}  // namespace hdd::orlumet
