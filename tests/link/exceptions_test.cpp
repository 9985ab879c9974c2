#include "src/link/exceptions.h"

#include <exception>
#include <type_traits>

#include <gtest/gtest.h>

static_assert(!std::is_base_of<std::exception, Exception>::value,
              "the family stands apart from the standard exceptions");
static_assert(std::has_virtual_destructor<Exception>::value, "deleted through the base");

TEST(DeviceExceptions, EachClassIsCaughtAsExceptionWithItsCode) {
    const auto codeThrough = [](auto thrown) {
        try {
            throw thrown;
        } catch (const Exception& caught) {
            return caught.code;
        }
    };
    EXPECT_EQ(codeThrough(FTDIException(57)), 57);
    EXPECT_EQ(codeThrough(ModbusException(16)), 16);
    EXPECT_EQ(codeThrough(ZRemoteDevException(6)), 6);
    EXPECT_EQ(codeThrough(ModbusException(0)), 0);
}

TEST(DeviceExceptions, CopyKeepsCodeAndClass) {
    const FTDIException original(58);
    const FTDIException copy(original);
    EXPECT_EQ(copy.code, 58);
    try {
        throw copy;
    } catch (const ModbusException&) {
        FAIL() << "caught as the wrong class";
    } catch (const FTDIException& caught) {
        EXPECT_EQ(caught.code, 58);
    }
}
