#include <gtest/gtest.h>

#include "platform/win/variant.h"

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

}  // namespace
