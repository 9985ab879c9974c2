// The wall clock, and every turn of its time into the stamps this system writes: FILETIME
// ticks (which OPC UA DateTime shares), Unix milliseconds (Sparkplug) and the text stamps of the
// operator log and of file names. All of it in 64-bit arithmetic on a 64-bit time_t, so that a
// 32-bit target stays right past 2038-01-19 03:14:07 UTC. Pure functions apart from unixNowNs()
// and the time zone the local stamp reads; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// A 32-bit target is built with _TIME_BITS=64 (the top CMakeLists.txt): without it every stamp
// after 2038 would wrap.
static_assert(sizeof(std::time_t) == 8, "time_t must be 64-bit; build with -D_TIME_BITS=64");

namespace wallclock {

// 100 ns ticks from 1601-01-01 (the FILETIME and OPC UA epoch) to 1970-01-01 (the Unix epoch).
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;

// Nanoseconds since 1970-01-01 00:00:00 UTC, from CLOCK_REALTIME. Read here rather than through
// std::chrono::system_clock: on a 32-bit Debian 12 target that clock lives in libstdc++, which
// was built with a 32-bit time_t and fails after 2038.
std::int64_t unixNowNs();

// FILETIME ticks of a Unix time in nanoseconds (rounded down to the tick). Every such time
// (1677 to 2262, the reach of 64-bit nanoseconds) lies after 1601: the ticks are never negative.
constexpr std::uint64_t fileTimeTicksFromUnixNs(std::int64_t ns) {
    // Floor division, so that a time before 1970 lands on the tick at or before it.
    const std::int64_t ticks = ns / 100 - (ns % 100 < 0 ? 1 : 0);
    return static_cast<std::uint64_t>(ticks + static_cast<std::int64_t>(kUnixEpochTicks));
}

// Unix milliseconds of FILETIME ticks (rounded down); 0 for ticks before 1970.
constexpr std::uint64_t unixMsFromFileTimeTicks(std::uint64_t ticks) {
    return ticks > kUnixEpochTicks ? (ticks - kUnixEpochTicks) / 10000 : 0;
}

// Whole seconds of a Unix time in nanoseconds (rounded down, also before 1970).
constexpr std::int64_t unixSecondsFromNs(std::int64_t ns) {
    return ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
}

// "YYYY-MM-DD hh:mm:ss" in the local time zone (TZ): the operator log's stamp.
std::string localStamp(std::int64_t unixSeconds);

// "YYYYMMDDThhmmssZ" in UTC: the stamp in the name of a file set aside.
std::string utcFileStamp(std::int64_t unixSeconds);

}  // namespace wallclock
