// The registry functions the system uses (RegOpenKeyExW, RegCreateKeyExW, RegSetValueExW with
// any type, RegCloseKey), under HKEY_CLASSES_ROOT only, backed by a hive file in the .reg text
// format (see registry_hive.h). The file is $TELVANE_REGISTRY, or
// $XDG_DATA_HOME/telvane/registry.reg (XDG_DATA_HOME defaulting to ~/.local/share), looked up on
// every call. Each call reads the file afresh, and each change replaces it whole (temporary
// file, fsync, rename, fsync of the folder), so readers and a crash never see half a hive.
// A file that cannot be parsed is never overwritten: the first change renames it to
// "<hive>.corrupt-<time>", reports that on standard error and starts a new hive; reads until
// then fail with ERROR_BADDB. Results are Windows error codes (ERROR_ACCESS_DENIED when the
// folder cannot be written, ...). Calls are serialised within the process; one process at a time
// should change a hive. Any thread may call them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/registry_hive.h"
#include "platform/win/win_error.h"
#include "platform/win/win_types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LPDWORD = DWORD*;

struct SECURITY_ATTRIBUTES;

// A predefined handle, a constant as on Windows (a macro there too).
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(std::uintptr_t{0x80000000u}))

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

using win::REG_BINARY;
using win::REG_DWORD;
using win::REG_NONE;
using win::REG_SZ;

// Opens an existing key below hKey (an empty or null lpSubKey opens hKey itself again):
// ERROR_FILE_NOT_FOUND when it does not exist.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult);

// Opens the key, creating it and its missing ancestors first; lpdwDisposition (may be null)
// tells which. Only non-volatile keys exist here. A sub-key path that begins with a backslash
// or has an empty component gives ERROR_BAD_PATHNAME; a name longer than 255 characters or
// with control characters, ERROR_INVALID_PARAMETER.
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                     PHKEY phkResult, LPDWORD lpdwDisposition);

// Stores cbData bytes of lpData (for REG_SZ the UTF-16 text with its terminating zero) as the
// value (null or empty name: the default value). Needs a key opened with KEY_SET_VALUE
// (otherwise ERROR_ACCESS_DENIED); ERROR_KEY_DELETED if the key has left the hive since it was
// opened. Writing the data a value already holds leaves the file untouched.
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData);

LONG RegCloseKey(HKEY hKey);

namespace win {
// Where the hive file is for the current environment.
std::string registryHivePath();
}  // namespace win
