#include "src/remote/record_fields.h"

#include <stdexcept>

#include "platform/win/codepage.h"

namespace ftdi {

std::string rawTextAt(const std::uint16_t* registers, std::size_t byteOffset, std::size_t bytes) {
    std::string raw;
    for (std::size_t at = byteOffset; at < byteOffset + bytes; ++at) {
        const std::uint16_t reg = registers[at / 2];
        const auto byte = static_cast<char>(at % 2 == 0 ? reg & 0xFF : reg >> 8);
        if (byte == '\0') {
            break;
        }
        raw.push_back(byte);
    }
    return raw;
}

std::u16string ansiTextAt(const std::uint16_t* registers, std::size_t byteOffset,
                          std::size_t bytes) {
    const std::string raw = rawTextAt(registers, byteOffset, bytes);
    if (raw.empty()) {
        return {};
    }
    const int length = static_cast<int>(raw.size());
    const int needed = MultiByteToWideChar(CP_ACP, 0, raw.data(), length, nullptr, 0);
    std::u16string text(static_cast<std::size_t>(needed), u'\0');
    // Publishing an empty or cut name instead would hide the wrong setting.
    if (needed == 0 ||
        MultiByteToWideChar(CP_ACP, 0, raw.data(), length, text.data(), needed) != needed) {
        throw std::runtime_error(
            "device text cannot be converted from the ANSI code page (see TELVANE_CODEPAGE)");
    }
    return text;
}

}  // namespace ftdi
