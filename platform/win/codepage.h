// Conversion between 8-bit text in a code page and UTF-16, with the Windows calls' semantics.
// The ANSI code page (CP_ACP) is Windows-1252 unless TELVANE_CODEPAGE names another iconv
// code page (for example CP1251); it is read once, at the first conversion. Stateless beyond
// that; any thread may call these.
#pragma once

#include "platform/win/win_types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_UTF8 = 65001;

// Converts `length` bytes of `text` (-1: up to and including its terminating zero) into `wide`
// of room `wideLength` characters, and returns the number of characters written. With
// `wideLength` 0 nothing is written and the room needed is returned. A byte the code page
// does not map becomes U+FFFD. Returns 0 with the last error set for a zero `length`, a null
// `text` or a code page iconv does not know (ERROR_INVALID_PARAMETER; an unknown page is also
// named on standard error, once) and for too little room (ERROR_INSUFFICIENT_BUFFER). `flags`
// is not used.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, WCHAR* wide,
                        int wideLength);

// The other way round; a character the code page cannot hold becomes `defaultChar` (or "?")
// and sets *usedDefaultChar. For CP_UTF8, `defaultChar` and `usedDefaultChar` must be null.
// Failures as above.
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideLength, char* text,
                        int length, const char* defaultChar, BOOL* usedDefaultChar);
