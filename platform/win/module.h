// GetModuleFileNameW for the process's own executable, from /proc/self/exe. Stateless apart from
// the thread's last error; any thread may call it.
#pragma once

#include "platform/win/win_types.h"

using HMODULE = void*;

// hModule must be null (the executable itself; there are no other modules here), otherwise 0 and
// ERROR_MOD_NOT_FOUND. The path is UTF-16 (bytes that are not UTF-8 are kept as lone surrogates).
// A path that fits is written with its terminating zero and its length returned. One that does
// not is cut to nSize - 1 characters and a zero, nSize is returned and the last error is
// ERROR_INSUFFICIENT_BUFFER, as Windows does.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
