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

// Reads the model file at `path` once and returns the three members of its
// one object. The bytes read are checked natively first (bundle_check.h),
// building nothing; a file refused there ends the call with
// pickle.UnpicklingError "<what> at offset <n>". Only then are the same
// bytes loaded, by an unpickler that resolves only the globals a model
// bundle is made of.
std::vector<py::object> read_bundle(const py::module_& mod, py::handle path);

// Writes `bundle` to `path` so that a failed write leaves the file that was
// there as it was: into a new file beside it (0600, then the bits and owner
// of the file it replaces), flushed to disk, read back through the native
// check, then renamed over it. Links in `path` are followed as output_target
// says. A parameter set of a dict subclass is stored as a plain dict; a value
// the check refuses ends the call with TypeError "param <key> value cannot
// be stored in a model file" (UnpicklingError when the refusal lies
// elsewhere), the old file untouched.
void write_bundle(const py::module_& mod, py::handle path, py::handle bundle);

}  // namespace hdd::orlumet
