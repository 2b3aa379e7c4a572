// The argument layer in front of a module's public operations: `args_check`
// builds a `wrapper` that names every argument, supplies the module's default
// parameter set, type-checks the arguments in order (running the module's
// `param_check` on the parameter set at its turn) and then calls the operation
// with every argument by name.
#pragma once

#include "hdd/common/function_def.h"

namespace hdd {

// Each module that compiles this in says how its wrapper differs:
// whether an operation gets `DEFAULT_PARAM` when its caller passes no
// parameter set (`func` is the wrapped operation, read at every call) ...
bool wrapper_supplies_default_param(py::handle func);
// ... and the dotted name of its wrapper type.
const char* wrapper_type_name();

// args_check(func), defined in the module body where the module wants it.
extern const FunctionDef kArgsCheck;

// Defines a public operation and binds, under its name, the wrapper that the
// module's args_check makes of it; the operation itself gets no attribute.
template <const FunctionDef& Def>
void define_operation(py::module_ mod) {
  mod.attr(Def.name) = mod.attr("args_check")(make_function<Def>(mod));
}

}  // namespace hdd
