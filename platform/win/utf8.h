// Conversion between UTF-16 (the system's wide text) and UTF-8: Linux file names, standard
// error and text files, the UTF-8 code page, and the texts on the OPC UA wire all go through
// the one encoder here. Stateless; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace win {

// A byte that is not part of valid UTF-8 becomes the lone surrogate U+DC80 + byte, so that any
// Linux file name survives the trip to UTF-16 and back unchanged.
std::u16string fromUtf8(std::string_view text);

// Lone surrogates from fromUtf8 turn back into their bytes; any other lone surrogate becomes
// U+FFFD.
std::string toUtf8(std::u16string_view text);

// Always well-formed UTF-8, for peers that take nothing else (the UTF-8 code page, OPC UA):
// every lone surrogate becomes U+FFFD.
std::string toWellFormedUtf8(std::u16string_view text);

// False, with `out` unspecified, when `text` is not well-formed UTF-8 (a stray or truncated
// sequence, an overlong form, a surrogate or a value past U+10FFFF).
bool fromWellFormedUtf8(std::string_view text, std::u16string& out);

}  // namespace win
