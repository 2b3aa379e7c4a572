// param_check(param) of the slow-disk module.
#include "hdd/common/param_walk.h"
#include "hdd/pavisane/bindings.h"

namespace hdd::pavisane {

namespace {

// Keys are spelled like the module attributes set in module.cpp, such as DETECT_POINTS, not like
// the strings those attributes hold.
constexpr KeyCoercion kCoercions[] = {
    {"DETECT_POINTS", Coerce::kIntegerPart},
    {"VALID_FACTOR_DEFAULT", Coerce::kFloat},
    {"DETECTION_WINDOW", Coerce::kIntegerPart},
    {"SLIDE_WINDOW", Coerce::kIntegerPart},
    {"TRAIN_MODEL_MIN", Coerce::kFloat},
};

// In the walk order.
constexpr RangeTest kRanges[] = {
    {"DETECT_POINTS", {Py_LT, 1}},
    {"VALID_FACTOR_DEFAULT", {Py_LE, 0}},
    {"DETECTION_WINDOW", {Py_LT, 1}},
    {"SLIDE_WINDOW", {Py_LT, 2}},
    {"TRAIN_MODEL_MIN", {Py_LE, 0}},
};

}  // namespace

// The module's defaults meet none of the conditions in kRanges: 120 < 1, 1.0 <= 0, 5 < 1, 5 < 2
// and 0.3 <= 0 are all false.
const FunctionDef kParamCheck{"param_check", {"param"}, 1, &param_check<kCoercions, kRanges>};

}  // namespace hdd::pavisane
