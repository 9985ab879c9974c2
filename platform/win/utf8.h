// Conversion between UTF-16 (the system's wide text) and UTF-8 (Linux file names, standard
// error, text files). Stateless; any thread may call it.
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

}  // namespace win
