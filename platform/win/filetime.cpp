#include <chrono>

#include "platform/win/win_types.h"

namespace {
// Seconds from 1601-01-01 to 1970-01-01.
constexpr ULONGLONG kEpochDifferenceSeconds = 11644473600ULL;
}  // namespace

void GetSystemTimeAsFileTime(FILETIME* fileTime) {
    using namespace std::chrono;
    const auto sinceUnix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    const ULONGLONG ticks = kEpochDifferenceSeconds * 10000000ULL + static_cast<ULONGLONG>(sinceUnix / 100);
    fileTime->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}
