// The functions of the slow-disk module, one definition per function;
// module.cpp binds them in the module body's order.
#pragma once

#include "hdd/common/function_def.h"

namespace hdd::pavisane {

extern const FunctionDef kParamCheck;
extern const FunctionDef kSlowDetect;
extern const FunctionDef kProcessCsv;
extern const FunctionDef kModelTraining;
extern const FunctionDef kGetSlowDiskDetectTrainModel;
extern const FunctionDef kGetTrainData;
extern const FunctionDef kTrainSwhc;
extern const FunctionDef kResultRecord;
extern const FunctionDef kSmoothDfFinal;
extern const FunctionDef kRunSwhc;
extern const FunctionDef kSlowDiskAnomalyDetection;
extern const FunctionDef kGetAnomalyList;
extern const FunctionDef kGetSubDataSetSlidewindow;
extern const FunctionDef kAnomalyDegree;
extern const FunctionDef kLoadTestData;

}  // namespace hdd::pavisane
