#include "hdd/common/output_file.h"

#include <Python.h>

#include <cerrno>
#include <deque>
#include <string>

#include "hdd/common/errors.h"
#include "hdd/common/py_helpers.h"

namespace hdd {

namespace {

// The kernel gives up after as many links in one lookup (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

[[noreturn]] void raise_errno(int code, py::handle filename) {
  errno = code;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  throw py::error_already_set();
}

// The components of `path` in order, the empty ones between repeated
// slashes left out. A trailing slash asks for a directory, as open(2) reads
// it, so it stands as a "." after the last name.
void push_components(std::deque<std::string>& rest, const std::string& path) {
  std::deque<std::string> parts;
  std::string::size_type start = 0;
  while (start <= path.size()) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (!parts.empty() && path.back() == '/') parts.push_back(".");
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent(const std::string& dir) {
  const std::string::size_type slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

long long field(py::handle status, const char* name) {
  return py::cast<long long>(status.attr(name));
}

// fs.protected_symlinks: in a world-writable sticky directory only links of
// the follower or of the directory's owner are followed, so that nobody can
// plant a link there that redirects a privileged writer.
bool may_follow(const py::module_& mod, py::handle link, const std::string& dir) {
  py::object os = mod.attr("os");
  py::object st = mod.attr("stat");
  const long long owner = field(link, "st_uid");
  if (owner == py::cast<long long>(os.attr("geteuid")())) return true;
  py::object directory = os.attr("stat")(py::bytes(dir));
  const long long shared = py::cast<long long>(st.attr("S_ISVTX") | st.attr("S_IWOTH"));
  if ((field(directory, "st_mode") & shared) != shared) return true;
  return owner == field(directory, "st_uid");
}

// lstat, or None when nothing is there.
py::object lstat_or_none(const py::module_& mod, const std::string& path) {
  try {
    return mod.attr("os").attr("lstat")(py::bytes(path));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    return py::none();
  }
}

// stat (links followed by the kernel), or None when nothing is there.
py::object stat_or_none(const py::module_& mod, py::handle path) {
  try {
    return mod.attr("os").attr("stat")(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    return py::none();
  }
}

const char* kind_of(const py::module_& mod, py::handle status) {
  py::object st = mod.attr("stat");
  py::object mode = status.attr("st_mode");
  const std::pair<const char*, const char*> kinds[] = {
      {"S_ISDIR", "a directory"},         {"S_ISFIFO", "a FIFO"},
      {"S_ISCHR", "a character device"},  {"S_ISBLK", "a block device"},
      {"S_ISSOCK", "a socket"},           {"S_ISLNK", "a symbolic link"},
  };
  for (const auto& [test, kind] : kinds) {
    if (truth(st.attr(test)(mode))) return kind;
  }
  return "of an unknown kind";
}

}  // namespace

void require_regular_file(const py::module_& mod, py::handle path, py::handle target,
                          py::handle status) {
  if (truth(mod.attr("stat").attr("S_ISREG")(status.attr("st_mode")))) return;
  std::string message = "output path " + repr_text(path);
  if (!equals(path, target)) message += " leads to " + repr_text(target) + ", which";
  message += std::string(" is ") + kind_of(mod, status) + ", not a regular file";
  if (truth(mod.attr("stat").attr("S_ISDIR")(status.attr("st_mode")))) {
    // The error open(2) gives for a directory, so callers that catch it keep working.
    raise(PyExc_IsADirectoryError, py::make_tuple(EISDIR, message, path));
  }
  raise(PyExc_OSError, message.c_str());
}

OutputTarget output_target(const py::module_& mod, py::handle path) {
  py::object os = mod.attr("os");
  const std::string given = py::bytes(os.attr("fsencode")(path)).cast<std::string>();
  if (given.empty()) raise_errno(ENOENT, path);

  std::deque<std::string> rest;
  push_components(rest, given);
  std::string at = given[0] == '/' ? "/" : py::bytes(os.attr("getcwdb")()).cast<std::string>();
  bool reached = true;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      at = parent(at);  // `at` holds no link, so its parent is the real one
      continue;
    }
    const std::string next = join(at, name);
    py::object status;
    try {
      status = lstat_or_none(mod, next);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_NotADirectoryError)) throw;
      raise_errno(ENOTDIR, path);
    }
    if (status.is_none()) {
      // Only the file itself may be missing; open(2) would not get past a
      // missing directory either.
      if (rest.size() == 1 && rest.front() == ".") raise_errno(EISDIR, path);
      if (!rest.empty()) raise_errno(ENOENT, path);
      at = next;
      reached = false;
      break;
    }
    if (truth(mod.attr("stat").attr("S_ISLNK")(status.attr("st_mode")))) {
      if (++links > kMaxLinks) raise_errno(ELOOP, path);
      if (!may_follow(mod, status, at)) raise_errno(EACCES, path);
      const std::string to = py::bytes(os.attr("readlink")(py::bytes(next))).cast<std::string>();
      if (!to.empty() && to[0] == '/') at = "/";
      push_components(rest, to);
      continue;
    }
    // Whatever comes after a name ("/x", "/.", "/..") needs it to be a
    // directory, as open(2) does.
    if (!rest.empty() && !truth(mod.attr("stat").attr("S_ISDIR")(status.attr("st_mode")))) {
      raise_errno(ENOTDIR, path);
    }
    at = next;
  }

  OutputTarget out{os.attr("fsdecode")(py::bytes(at)), py::none()};
  if (reached) {
    out.status = lstat_or_none(mod, at);
    if (!out.status.is_none()) require_regular_file(mod, path, out.path, out.status);
  }
  // Some links are no text to walk: those of /proc/<pid>/fd lead to a
  // descriptor's file, a pipe or a file already deleted. What the kernel
  // reaches by the same path must be what the walk found, or there is no
  // name to write beside and rename over.
  py::object reached_by_kernel = stat_or_none(mod, path);
  if (!reached_by_kernel.is_none()) {
    require_regular_file(mod, path, path, reached_by_kernel);
    if (out.status.is_none() || field(out.status, "st_dev") != field(reached_by_kernel, "st_dev") ||
        field(out.status, "st_ino") != field(reached_by_kernel, "st_ino")) {
      const std::string message = "output path " + repr_text(path) +
                                  " leads to no file that has a name of its own";
      raise(PyExc_OSError, message.c_str());
    }
  }
  return out;
}

TempFile create_beside(const py::module_& mod, py::handle target) {
  py::object os = mod.attr("os");
  py::object st = mod.attr("stat");
  // Bytes, so that a name that is no valid UTF-8 goes through unchanged.
  py::tuple parts = os.attr("path").attr("split")(os.attr("fsencode")(target));
  py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
  py::object modes = st.attr("S_IWUSR") | st.attr("S_IRUSR");
  // "." + name + "." + 12 hex digits + ".tmp" must fit the 255 bytes a file
  // name may have, so a long name is cut.
  const std::string base = py::bytes(parts[1]).cast<std::string>().substr(0, 255 - 18);
  for (int attempt = 0;; ++attempt) {
    const std::string tag = os.attr("urandom")(6).attr("hex")().cast<std::string>();
    py::object path = os.attr("fsdecode")(
        os.attr("path").attr("join")(parts[0], py::bytes("." + base + "." + tag + ".tmp")));
    try {
      return {path, os.attr("open")(path, flags, modes)};
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileExistsError) || attempt >= 100) throw;
    }
  }
}

void replace_file(const py::module_& mod, const OutputTarget& target, const char* stream_mode,
                  const std::function<void(py::handle stream)>& write,
                  const std::function<void(py::handle temp_path)>& check) {
  py::object os = mod.attr("os");
  py::object st = mod.attr("stat");
  TempFile temp = create_beside(mod, target.path);
  py::object stream;
  try {
    stream = os.attr("fdopen")(temp.fd, stream_mode);
    write(stream);
    stream.attr("flush")();
    if (!target.status.is_none()) {
      // As root, the new file also gets the old one's owner; otherwise the
      // owner is the caller's, as it can only be. The owner goes first, as a
      // change of owner drops set-id bits.
      quietly([&] {
        os.attr("fchown")(temp.fd, target.status.attr("st_uid"), target.status.attr("st_gid"));
      });
      os.attr("fchmod")(temp.fd, st.attr("S_IMODE")(target.status.attr("st_mode")));
    }
    os.attr("fsync")(temp.fd);
    stream.attr("close")();
    if (check) check(temp.path);
    os.attr("replace")(temp.path, target.path);
  } catch (...) {
    if (stream) {
      quietly([&] { stream.attr("close")(); });
    } else {
      quietly([&] { os.attr("close")(temp.fd); });
    }
    quietly([&] { os.attr("unlink")(temp.path); });
    throw;
  }
  // The rename itself reaches the disk with the directory.
  py::object directory = os.attr("path").attr("dirname")(target.path);
  quietly([&] {
    // Never anything but a directory, and never a wait for a FIFO's writer.
    py::object dir_fd = os.attr("open")(
        directory, os.attr("O_RDONLY") | os.attr("O_DIRECTORY") | os.attr("O_NONBLOCK"));
    quietly([&] { os.attr("fsync")(dir_fd); });
    os.attr("close")(dir_fd);
  });
}

}  // namespace hdd
