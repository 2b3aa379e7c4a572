// param_check(param) of the fault-prediction module.
#include "hdd/common/param_walk.h"
#include "hdd/orlumet/bindings.h"

namespace hdd::orlumet {

namespace {

constexpr KeyCoercion kCoercions[] = {
    {"ALERT_THRESHOLD", Coerce::kIntegerPart},
    {"LONG_PERIOD", Coerce::kIntegerPart},
    {"TRAIN_DATA", Coerce::kFloat},
    {"DATA_TAIL", Coerce::kIntegerPart},
};

// Not the walk order: long_period is reported before alert_threshold.
constexpr RangeTest kRanges[] = {
    {"LONG_PERIOD", {Py_LT, 1}},
    {"ALERT_THRESHOLD", {Py_LT, 1}},
    {"DATA_TAIL", {Py_LT, 1}},
    {"TRAIN_DATA", {Py_LE, 0}, {Py_GE, 1}},
};

}  // namespace

const FunctionDef kParamCheck{"param_check", {"param"}, 1, &param_check<kCoercions, kRanges>};

}  // namespace hdd::orlumet
