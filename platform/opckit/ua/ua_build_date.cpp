// The build's date for the Server object's BuildInfo: the time CMake configured the build
// (SOURCE_DATE_EPOCH, when set, so that a package build gives the same date every time).
#include "platform/opckit/ua/ua_nodes.h"

#ifndef UA_BUILD_UNIX_TIME
#define UA_BUILD_UNIX_TIME 0
#endif

namespace opckit::ua {

DateTime buildTime() {
    // Seconds from 1601-01-01 to 1970-01-01, then 100 ns ticks.
    constexpr DateTime kUnixEpoch = 11644473600LL;
    return (kUnixEpoch + static_cast<DateTime>(UA_BUILD_UNIX_TIME)) * 10000000LL;
}

}  // namespace opckit::ua
