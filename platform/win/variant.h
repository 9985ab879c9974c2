// OLE Automation VARIANT and BSTR, reduced to what the system stores: VT_EMPTY, VT_R4 and
// VT_BSTR for the items, and VT_R8, VT_DATE and VT_UI8 for the diagnostics counters. The functions
// follow the Windows semantics (deep copies, HRESULT results). Stateless apart from the allocation
// fault switch below; any thread may call them.
#pragma once

#include "platform/win/win_types.h"

using VARTYPE = unsigned short;
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_UI8 = 21
};

// Days since 1899-12-30 00:00 UTC, the fraction the time of day.
using DATE = double;

// A BSTR points at the text; the byte length sits in the 4 bytes before it, and a zero
// character follows the text.
using BSTR = WCHAR*;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        float fltVal;
        double dblVal;
        DATE date;
        BSTR bstrVal;
        LONGLONG llVal;
        ULONGLONG ullVal;
    };
};

BSTR SysAllocString(const WCHAR* text);
BSTR SysAllocStringLen(const WCHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
// Clears dest, then copies src into it; a BSTR is copied deeply. On failure dest is VT_EMPTY.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

namespace win {
// The text of a VT_BSTR variant (empty for a null BSTR).
std::u16string bstrText(BSTR text);

// A FILETIME as a VT_DATE's value and back (to the nearest 100 ns tick the double holds).
DATE dateFromFileTime(const FILETIME& time);
ULONGLONG fileTimeTicksFromDate(DATE date);
}  // namespace win
