// The functions of the fault-prediction module, one definition per function;
// module.cpp binds them in the module body's order.
#pragma once

#include "hdd/common/function_def.h"

namespace hdd::orlumet {

extern const FunctionDef kExtractSameElement;
extern const FunctionDef kDataProcess;
extern const FunctionDef kFeatureGeneration;
extern const FunctionDef kGetDiskAlertDisk;
extern const FunctionDef kGetAlertResult;
extern const FunctionDef kPredict;
extern const FunctionDef kParamCheck;
extern const FunctionDef kTrainPredict;
extern const FunctionDef kFaultTrain;
extern const FunctionDef kFaultUpdate;
extern const FunctionDef kFaultPredict;

}  // namespace hdd::orlumet
