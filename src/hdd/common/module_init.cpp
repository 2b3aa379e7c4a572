#include "hdd/common/module_init.h"

namespace hdd {

void bind_import(py::module_ mod, const char* name, const char* dotted, const char* attr) {
  py::object lib = py::module_::import(dotted);
  mod.attr(name) = attr == nullptr ? lib : lib.attr(attr);
}

}  // namespace hdd
