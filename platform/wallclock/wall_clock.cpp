#include "platform/wallclock/wall_clock.h"

#include <time.h>

namespace wallclock {

namespace {
std::string format(std::int64_t unixSeconds, bool utc, const char* pattern) {
    const std::time_t at = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    if ((utc ? ::gmtime_r(&at, &parts) : ::localtime_r(&at, &parts)) == nullptr) {
        return "?";  // a year beyond int: no stamp rather than a wrong one
    }
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, pattern, &parts);
    return std::string(text, length);
}
}  // namespace

std::int64_t unixNowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string localStamp(std::int64_t unixSeconds) {
    return format(unixSeconds, false, "%Y-%m-%d %H:%M:%S");
}

std::string utcFileStamp(std::int64_t unixSeconds) {
    return format(unixSeconds, true, "%Y%m%dT%H%M%SZ");
}

}  // namespace wallclock
