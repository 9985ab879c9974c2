#include "platform/wallclock/wall_clock.h"
#include "platform/win/win_types.h"

void GetSystemTimeAsFileTime(FILETIME* fileTime) {
    const ULONGLONG ticks = wallclock::fileTimeTicksFromUnixNs(wallclock::unixNowNs());
    fileTime->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}
