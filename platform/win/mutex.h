// Named mutexes for single-instance guards (CreateMutexW, CloseHandle): a name is taken while the
// handle that created it is open, by an exclusive flock on a file named after the mutex in the
// user's runtime folder ($XDG_RUNTIME_DIR, or a private 0700 folder /tmp/telvane-<uid> when that
// is unset). The kernel drops the lock when its holder dies, so a crashed copy leaves nothing
// stale behind. The lock files are never deleted. Any thread may call these.
#pragma once

#include "platform/win/win_error.h"
#include "platform/win/win_types.h"

using HANDLE = void*;

struct SECURITY_ATTRIBUTES;

// Returns a handle and sets the last error to ERROR_SUCCESS when the name was free, or to
// ERROR_ALREADY_EXISTS when another handle (of this process or another) created it; that handle
// holds nothing. Returns null with the last error set when the lock file cannot be opened (for
// example ERROR_ACCESS_DENIED, or ERROR_PATH_NOT_FOUND when the runtime folder is missing or not
// private to the user). Names may carry the "Local\" or "Global\" prefix (there are no sessions
// here, so both mean the same); any other backslash gives ERROR_BAD_PATHNAME. Initial ownership
// and security attributes are not modelled: the guard is the name alone.
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);

// Closes a handle of CreateMutexW, releasing the name if it holds it. FALSE with
// ERROR_INVALID_HANDLE for null.
BOOL CloseHandle(HANDLE hObject);
