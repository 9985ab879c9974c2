// A VARIANT that owns what it holds: it clears itself when it goes, copies deeply and moves
// without allocating. It is a VARIANT (the fields stay readable and it passes wherever a
// VARIANT is taken), so device code, the tag tree facade and the address space all hold their
// values in it. Not shared: one thread uses a given object at a time.
#pragma once

#include <string_view>

#include "platform/win/variant.h"

namespace win {

class OwnedVariant : public VARIANT {
  public:
    OwnedVariant() noexcept { VariantInit(this); }
    explicit OwnedVariant(float number) noexcept : OwnedVariant() {
        vt = VT_R4;
        fltVal = number;
    }
    // A VT_BSTR; throws std::bad_alloc when the BSTR cannot be allocated.
    explicit OwnedVariant(std::u16string_view text);
    // A VT_UI8, a VT_R8 and a VT_DATE.
    static OwnedVariant count(ULONGLONG n) noexcept {
        OwnedVariant v;
        v.vt = VT_UI8;
        v.ullVal = n;
        return v;
    }
    static OwnedVariant real(double x) noexcept {
        OwnedVariant v;
        v.vt = VT_R8;
        v.dblVal = x;
        return v;
    }
    static OwnedVariant time(const FILETIME& at) noexcept {
        OwnedVariant v;
        v.vt = VT_DATE;
        v.date = dateFromFileTime(at);
        return v;
    }
    // A deep copy; throws std::bad_alloc when memory runs out and std::invalid_argument for a
    // type the system does not store.
    static OwnedVariant copyOf(const VARIANT& value);

    OwnedVariant(OwnedVariant&& other) noexcept : VARIANT(other) { VariantInit(&other); }
    OwnedVariant& operator=(OwnedVariant&& other) noexcept {
        swap(other);
        return *this;
    }
    OwnedVariant(const OwnedVariant& other) : OwnedVariant(copyOf(other)) {}
    OwnedVariant& operator=(const OwnedVariant& other) {
        OwnedVariant copy(other);
        swap(copy);
        return *this;
    }
    ~OwnedVariant() { VariantClear(this); }

    // Exchanges contents with another owner; never allocates.
    void swap(VARIANT& other) noexcept {
        VARIANT& self = *this;
        const VARIANT held = self;
        self = other;
        other = held;
    }
    void clear() noexcept { VariantClear(this); }
};

}  // namespace win
