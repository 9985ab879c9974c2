// Successful register operations allocate nothing: counted through the global allocation
// functions of this test binary, over a transport that allocates nothing either.
#include <cstdlib>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include "src/link/modbus_master.h"

namespace {

// Raised by the replaced operator new below; the test compares two readings, so allocations made
// before the first one don't matter.
std::size_t allocations = 0;

// Answers from a fixed buffer and swallows requests.
class FixedTransport : public COrvexModbus {
  public:
    // Takes a frame without its CRC, appends the CRC low byte first and rewinds, so each call
    // replaces the previous answer; the buffer holds frames of up to 510 bytes plus CRC.
    void answer(const std::uint8_t* frame, std::size_t length) {
        std::memcpy(incoming, frame, length);
        const std::uint16_t crc = crc16(frame, length);
        incoming[length] = static_cast<std::uint8_t>(crc & 0xFF);
        incoming[length + 1] = static_cast<std::uint8_t>(crc >> 8);
        position = 0;
    }
    void read(std::uint8_t* buffer, std::uint32_t count) override {
        // Successive reads continue where the last one stopped, since the master takes a frame in
        // pieces: 4 bytes, then 251 for 125 registers.
        std::memcpy(buffer, incoming + position, count);
        position += count;
    }
    void write(const std::uint8_t*, std::uint32_t) override {}
    // Must keep the buffer: the answer is loaded before the request, and the master discards input
    // at the start of each request.
    void discardInput() override {}
    void awaitQuietLine() override {}

  private:
    std::uint8_t incoming[512] = {};
    std::size_t position = 0;
};

}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    // malloc(0) may return null, which would look like exhausted memory, so at least one byte is
    // requested.
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

TEST(ModbusAllocation, SuccessfulOperationsAllocateNothing) {
    FixedTransport master;
    std::uint16_t values[125];
    std::uint8_t data[250] = {};
    std::uint8_t read[3 + 250] = {0x01, 0x03, 250};
    const std::uint8_t single[] = {0x01, 0x06, 0x00, 0x01, 0x00, 0x02};
    // 0x7B is 123 registers, the most one write can carry: 7 header bytes, 246 data bytes and 2
    // CRC bytes make 255.
    const std::uint8_t multiple[] = {0x01, 0x10, 0x00, 0x00, 0x00, 0x7B};

    const std::size_t before = allocations;
    unsigned count = 125;
    master.answer(read, sizeof read);
    EXPECT_EQ(master.readHoldingRegisters(1, 0, values, count), 0);
    count = 125;
    read[1] = 0x04;
    master.answer(read, sizeof read);
    EXPECT_EQ(master.readInputRegisters(1, 0, values, count), 0);
    master.answer(single, sizeof single);
    EXPECT_EQ(master.writeSingleRegister(1, 1, 2), 0);
    count = 123;
    master.answer(multiple, sizeof multiple);
    EXPECT_EQ(master.writeMultipleRegisters(1, 0, data, count), 0);
    EXPECT_EQ(allocations, before);
}
