// Arbitrary bytes as a registry hive file: parsing never crashes, and whatever parses survives
// being written out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/win/registry_hive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    win::RegistryHive hive;
    std::string error;
    if (!win::parseRegistryHive(text, hive, error)) {
        return 0;
    }
    const std::string written = win::formatRegistryHive(hive);
    win::RegistryHive back;
    if (!win::parseRegistryHive(written, back, error) || !(back == hive) ||
        win::formatRegistryHive(back) != written) {
        std::abort();
    }
    return 0;
}
