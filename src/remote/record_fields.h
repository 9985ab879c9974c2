// Decoding of the fields of a remote device's records as its holding registers carry them: a
// 32-bit quantity has its low-order half in the lower-numbered register, a float is that
// quantity as IEEE 754 single precision, and texts are 8-bit in the ANSI code page, two
// characters per register with the first in the register's low-order byte. Pure functions of
// the caller's buffer; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace ftdi {

inline std::uint32_t word32At(const std::uint16_t* registers, std::size_t byteOffset) {
    const std::size_t first = byteOffset / 2;
    return registers[first] | (static_cast<std::uint32_t>(registers[first + 1]) << 16);
}

inline float floatAt(const std::uint16_t* registers, std::size_t byteOffset) {
    const std::uint32_t bits = word32At(registers, byteOffset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The text field of `bytes` bytes from `byteOffset`, up to its first zero byte, as the device
// stores it (8-bit).
std::string rawTextAt(const std::uint16_t* registers, std::size_t byteOffset, std::size_t bytes);

// The text field of `bytes` bytes from `byteOffset`, up to its first zero byte, in UTF-16.
// Throws std::runtime_error when the ANSI code page cannot convert (an unknown code page) and
// std::bad_alloc when memory runs out.
std::u16string ansiTextAt(const std::uint16_t* registers, std::size_t byteOffset,
                          std::size_t bytes);

}  // namespace ftdi
