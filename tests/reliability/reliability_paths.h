// The programs that the process-level tests start, as the build placed them.
#pragma once

#include <string>

namespace reliability {

inline const std::string kDriver = RELIABILITY_DRIVER_PATH;
inline const std::string kTool = TAVLEK_TOOL_PATH;

}  // namespace reliability
