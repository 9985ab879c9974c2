// A value on its way to a leaf: a VARIANT that its publisher owns and clears when it goes,
// after the tag tree facade has taken its own copy. Used on whichever thread publishes.
#pragma once

#include <new>
#include <string>

#include "platform/win/variant.h"

namespace ftdi {

class LeafValue {
  public:
    explicit LeafValue(float number) {
        VariantInit(&value);
        value.vt = VT_R4;
        value.fltVal = number;
    }
    // Throws std::bad_alloc when the BSTR cannot be allocated.
    explicit LeafValue(const std::u16string& text) {
        VariantInit(&value);
        const BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (copy == nullptr) {
            throw std::bad_alloc();
        }
        value.vt = VT_BSTR;
        value.bstrVal = copy;
    }
    LeafValue(const LeafValue&) = delete;
    LeafValue& operator=(const LeafValue&) = delete;
    ~LeafValue() { VariantClear(&value); }

    VARIANT value;
};

}  // namespace ftdi
