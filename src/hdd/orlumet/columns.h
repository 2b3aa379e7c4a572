// The columns of a SMART sample file that the module reads, in the order it
// reads them: the raw table a model file stores has exactly these.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace hdd::orlumet {

inline constexpr std::string_view kSerialColumn = "disk_sn";
inline constexpr std::string_view kTimeColumn = "timestamp";
inline constexpr std::string_view kFaultColumn = "fault";

inline constexpr std::string_view kSmartColumns[] = {
    "hddSmart.smart_1_value",   "hddSmart.smart_1_raw_value",   "hddSmart.smart_5_value",
    "hddSmart.smart_5_raw_value", "hddSmart.smart_7_value",     "hddSmart.smart_7_raw_value",
    "hddSmart.smart_187_value", "hddSmart.smart_187_raw_value", "hddSmart.smart_188_value",
    "hddSmart.smart_188_raw_value", "hddSmart.smart_193_value", "hddSmart.smart_193_raw_value",
    "hddSmart.smart_197_value", "hddSmart.smart_197_raw_value", "hddSmart.smart_198_value",
    "hddSmart.smart_198_raw_value", "hddSmart.smart_199_value", "hddSmart.smart_199_raw_value",
};

// Serial, date and fault, then the SMART columns.
inline constexpr std::size_t kRecordColumns = 3 + std::size(kSmartColumns);

inline constexpr std::string_view record_column(std::size_t i) {
  return i == 0 ? kSerialColumn : i == 1 ? kTimeColumn : i == 2 ? kFaultColumn : kSmartColumns[i - 3];
}

}  // namespace hdd::orlumet
