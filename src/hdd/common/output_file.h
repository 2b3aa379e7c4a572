// Output files (the model file, the result file): where a path really leads,
// with symbolic links followed only as the kernel would follow them, and a
// replacement that either completes or leaves the old file as it was.
#pragma once

#include <functional>

#include <pybind11/pybind11.h>

namespace hdd {

namespace py = pybind11;

// The file an output path leads to: `path` holds no symbolic link, `status`
// is its lstat result, or None when nothing is there yet.
struct OutputTarget {
  py::object path;
  py::object status;
};

// Walks `path` component by component, following every symbolic link on the
// way, intermediate ones too. A link that sits in a world-writable sticky
// directory and is owned by neither the effective user nor that directory's
// owner is not followed: PermissionError (EACCES) on `path`, as open(2)
// gives under fs.protected_symlinks. More than 40 links: ELOOP. Something
// other than a regular file at the end (directory, FIFO, device, socket)
// ends the call with OSError "... not a regular file"; it is never opened.
// A missing directory on the way, or a file used as one, raises what open(2)
// raises: FileNotFoundError or NotADirectoryError on `path`.
OutputTarget output_target(const py::module_& mod, py::handle path);

// The same refusal for an os.stat_result of what `path` leads to (`target`),
// such as an fstat of a descriptor already opened there.
void require_regular_file(const py::module_& mod, py::handle path, py::handle target,
                          py::handle status);

// An open descriptor on a new file beside `target` (same directory, a name of
// its own), created exclusively with owner read and write as the
// file-creation mask lets them through.
struct TempFile {
  py::object path;
  py::object fd;
};
TempFile create_beside(const py::module_& mod, py::handle target);

// Replaces `target` by a file that `write` fills through a stream of
// `stream_mode` ("wb" or "w"): the new file is made beside it, flushed and
// fsynced, given the permission bits and owner of the file it replaces, then
// renamed over it, and the directory is fsynced. `check`, when given, is
// called with the new file's path once it is complete and on disk, just
// before the rename; whatever it raises aborts the replacement. On any
// failure the new file is removed and the old one is left untouched.
void replace_file(const py::module_& mod, const OutputTarget& target, const char* stream_mode,
                  const std::function<void(py::handle stream)>& write,
                  const std::function<void(py::handle temp_path)>& check = {});

}  // namespace hdd
