// The registry hive of the registry stand-in in memory, and its file form: the .reg text format
// that regedit exports ("Windows Registry Editor Version 5.00"), in UTF-8. Plain values with no
// shared state; the registry functions own the one copy they load for each call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/win_types.h"

namespace win {

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

// Registry names compare without regard to ASCII case, as Windows does (other letters count as
// written); '\' sorts before every character so that a key's sub-keys follow it directly.
struct RegistryNameLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const;
};

struct RegistryValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;  // as stored by RegSetValueExW; REG_SZ is UTF-16LE with its zero
    bool operator==(const RegistryValue& other) const {
        return type == other.type && data == other.data;
    }
};

using RegistryValues = std::map<std::u16string, RegistryValue, RegistryNameLess>;

// Keys under HKEY_CLASSES_ROOT by path ("CLSID\{...}\ProgID"), each spelled as first created;
// "" is the root itself. Every ancestor of a key is present too. The default value is the one
// named "".
struct RegistryHive {
    std::map<std::u16string, RegistryValues, RegistryNameLess> keys;

    RegistryHive() { keys[u""]; }
    // Adds the key and its missing ancestors; false if it was there already.
    bool addKey(std::u16string_view path);
    bool operator==(const RegistryHive& other) const;
};

// Parses a whole hive file; an empty one is an empty hive. A file that is not a hive of this kind
// (another header, another root than HKEY_CLASSES_ROOT, deletion entries, malformed lines or data)
// gives false with the line number and the reason in `error`; `hive` is then unspecified.
bool parseRegistryHive(std::string_view text, RegistryHive& hive, std::string& error);

// The file form of a hive: the header, then every key as a section in key order (the root only
// when it has values), its values in name order. Texts that a quoted .reg string cannot hold
// (control characters, embedded zeros, unpaired surrogates) are written as hex(1) data.
std::string formatRegistryHive(const RegistryHive& hive);

// A key or value name that a .reg file can hold: no control characters and, for key
// components, no backslash and at most 255 characters.
bool isStorableRegistryName(std::u16string_view name);

}  // namespace win
