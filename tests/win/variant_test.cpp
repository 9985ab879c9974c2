#include <gtest/gtest.h>

#include "platform/win/owned_variant.h"
#include "platform/win/variant.h"
#include "platform/win/variant_test_seam.h"

namespace {

VARIANT textVariant(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

TEST(Bstr, KeepsLengthAndEmbeddedZeros) {
    const char16_t withZero[] = {u'a', u'\0', u'b'};
    BSTR s = SysAllocStringLen(withZero, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(s[3], u'\0');
    EXPECT_EQ(win::bstrText(s), std::u16string(withZero, 3));
    SysFreeString(s);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(Variant, CopyOfTextIsDeepAndClearFreesIt) {
    VARIANT source = textVariant(u"Orvex");
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    EXPECT_EQ(copy.vt, VT_BSTR);
    EXPECT_NE(copy.bstrVal, source.bstrVal);
    EXPECT_EQ(win::bstrText(copy.bstrVal), u"Orvex");
    EXPECT_EQ(VariantClear(&source), S_OK);
    EXPECT_EQ(win::bstrText(copy.bstrVal), u"Orvex");
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(copy.vt, VT_EMPTY);
}

TEST(Variant, CopyReplacesTheOldTextOfTheDestination) {
    VARIANT dest = textVariant(u"old");
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_R4;
    number.fltVal = 2.5f;
    ASSERT_EQ(VariantCopy(&dest, &number), S_OK);  // the old BSTR is freed (ASan would tell)
    EXPECT_EQ(dest.vt, VT_R4);
    EXPECT_EQ(dest.fltVal, 2.5f);
}

TEST(Variant, OutOfMemoryIsReportedAndLeavesDestinationEmpty) {
    VARIANT source = textVariant(u"text");
    VARIANT dest = textVariant(u"previous");
    win::failBstrAllocations(0, 1);
    EXPECT_EQ(VariantCopy(&dest, &source), E_OUTOFMEMORY);
    EXPECT_EQ(dest.vt, VT_EMPTY);
    win::failBstrAllocations(0, 0);
    VariantClear(&source);
}

TEST(Variant, UnknownTypesAreRefused) {
    VARIANT odd;
    VariantInit(&odd);
    odd.vt = 77;
    VARIANT dest;
    VariantInit(&dest);
    EXPECT_EQ(VariantCopy(&dest, &odd), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
}

TEST(FileTime, CountsHundredNanosecondsSince1601) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // 2020-01-01 is 132223104000000000 ticks; 2100-01-01 is 157469184000000000.
    EXPECT_GT(fileTimeTicks(ft), 132223104000000000ULL);
    EXPECT_LT(fileTimeTicks(ft), 157469184000000000ULL);
}

// The one owning holder: a deep copy, a move that leaves the source empty, a failed copy that
// comes out as bad_alloc, and a swap that hands a leaf's old value back without allocating.
TEST(OwnedVariant, OwnsCopiesAndMovesItsValue) {
    win::OwnedVariant text(u"Orvex");
    win::OwnedVariant copy(text);
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(win::bstrText(copy.bstrVal), u"Orvex");
    win::OwnedVariant moved(std::move(text));
    EXPECT_EQ(text.vt, VT_EMPTY);
    EXPECT_EQ(win::bstrText(moved.bstrVal), u"Orvex");

    win::OwnedVariant number(2.5f);
    VARIANT raw;
    VariantInit(&raw);
    number.swap(raw);
    EXPECT_EQ(number.vt, VT_EMPTY);
    EXPECT_EQ(raw.fltVal, 2.5f);

    win::failBstrAllocations(0, 1);
    EXPECT_THROW(win::OwnedVariant::copyOf(copy), std::bad_alloc);
    win::failBstrAllocations(0, 1);
    EXPECT_THROW(win::OwnedVariant(u"x"), std::bad_alloc);
    win::failBstrAllocations(0, 0);
    VARIANT odd;
    VariantInit(&odd);
    odd.vt = 99;
    EXPECT_THROW(win::OwnedVariant::copyOf(odd), std::invalid_argument);
}

}  // namespace
