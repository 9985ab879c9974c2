#include "platform/win/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string toWide(UINT codePage, const std::string& bytes) {
    int need =
        MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(need), u'\0');
    EXPECT_EQ(need, MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()),
                                        out.data(), need));
    return out;
}

TEST(CodePage, AnsiIsWindows1252ByDefault) {
    EXPECT_EQ(u"A\u00e9\u20ac\u0178", toWide(CP_ACP, "A\xe9\x80\x9f"));
    // 0x81 has no character in Windows-1252.
    EXPECT_EQ(u"x\ufffdy", toWide(CP_ACP, "x\x81y"));
    EXPECT_EQ(u"\u0410\u044f", toWide(1251, "\xc0\xff"));
}

TEST(CodePage, WindowsLengthRules) {
    WCHAR buf[8];
    // -1: up to and including the terminating zero, which is counted.
    EXPECT_EQ(3, MultiByteToWideChar(CP_ACP, 0, "ab", -1, buf, 8));
    EXPECT_EQ(u'\0', buf[2]);
    EXPECT_EQ(3, MultiByteToWideChar(CP_ACP, 0, "ab", -1, nullptr, 0));
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "abc", 3, buf, 2));  // too little room
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "abc", 0, buf, 8));
    EXPECT_EQ(0, MultiByteToWideChar(99999, 0, "abc", 3, buf, 8));  // no such code page

    char out[8];
    BOOL usedDefault = FALSE;
    const WCHAR text[] = u"\u00e9\u4e2d\U0001F600z";
    EXPECT_EQ(4, WideCharToMultiByte(CP_ACP, 0, text, 5, out, 8, nullptr, &usedDefault));
    EXPECT_EQ(std::string("\xe9??z"), std::string(out, 4));
    EXPECT_TRUE(usedDefault);
    EXPECT_EQ(5, WideCharToMultiByte(CP_ACP, 0, u"abcd", -1, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, u"abcd", 4, out, 3, nullptr, nullptr));
    EXPECT_EQ(5, WideCharToMultiByte(CP_UTF8, 0, u"\u00e9\u4e2d", 2, out, 8, nullptr, nullptr));
}

}  // namespace
