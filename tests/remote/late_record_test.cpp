// Channels of one device over the real Modbus master, on a line whose slave sends one answer
// later than the master waits for it (its exchange and the quiet line after it): the frame
// lands on a later exchange with the same slave. Channel records begin alike, so a late record
// of one channel read as the record of another must never be published as that one's values.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/opckit/tag.h"
#include "src/link/exceptions.h"
#include "src/link/modbus_master.h"
#include "src/remote/channel.h"
#include "tests/remote/published_leaves.h"
#include "tests/usb/register_map_master.h"

namespace {

using published::bitsOf;
using published::leaf;

constexpr std::uint8_t kSlave = 9;
constexpr std::uint16_t kFirst = 100;   // channel "ChA"
constexpr std::uint16_t kSecond = 200;  // channel "ChB"
constexpr unsigned kRecordRegisters = ftdi::Channel::kRecordBytes / 2;

// A line with one slave that answers every request from its register map at once, except the
// one answer it is told to send late: that one comes after the master has given up on it and
// let the line go quiet, and lies in front of the answer to the `landsOn`-th request after.
class LateLine : public COrvexModbus {
  public:
    RegisterMapMaster registers;

    void sendLate(std::uint16_t first, unsigned count, int landsOn) {
        lateFirst = first;
        lateCount = count;
        lateLandsOn = landsOn;
    }

    void write(const std::uint8_t* frame, std::uint32_t) override {
        readSinceWrite = 0;
        const auto first = static_cast<std::uint16_t>((frame[2] << 8) | frame[3]);
        const unsigned count = frame[5];
        std::vector<std::uint8_t> answer = {frame[0], frame[1],
                                            static_cast<std::uint8_t>(2 * count)};
        for (unsigned i = 0; i < count; ++i) {
            const std::uint16_t value = registers.registerAt(frame[0], first + i);
            answer.push_back(static_cast<std::uint8_t>(value >> 8));
            answer.push_back(static_cast<std::uint8_t>(value & 0xFF));
        }
        const std::uint16_t crc = crc16(answer.data(), answer.size());
        answer.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        answer.push_back(static_cast<std::uint8_t>(crc >> 8));
        if (!onItsWay.empty() && --onItsWayFor == 0) {
            incoming.insert(incoming.end(), onItsWay.begin(), onItsWay.end());
            onItsWay.clear();
        }
        if (lateLandsOn > 0 && first == lateFirst && count == lateCount) {
            onItsWay = answer;
            onItsWayFor = lateLandsOn;
            lateLandsOn = 0;
            return;
        }
        incoming.insert(incoming.end(), answer.begin(), answer.end());
    }
    void read(std::uint8_t* buffer, std::uint32_t count) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (incoming.empty()) {
                throw FTDIException(tlink::FtdiStep::kRead);
            }
            buffer[i] = incoming.front();
            incoming.pop_front();
            ++readSinceWrite;
        }
    }
    void discardInput() override { incoming.clear(); }
    bool nothingReadSinceWrite() const override { return readSinceWrite == 0; }
    void awaitQuietLine() override {
        quietFirst = incoming.empty() ? -1 : incoming.front();
        incoming.clear();
    }
    int quietLineFirstByte() const override { return quietFirst; }

  private:
    std::deque<std::uint8_t> incoming;
    std::vector<std::uint8_t> onItsWay;
    int onItsWayFor = 0;
    std::uint16_t lateFirst = 0;
    unsigned lateCount = 0;
    int lateLandsOn = 0;
    std::uint32_t readSinceWrite = 0;
    int quietFirst = -1;
};

class LateRecord : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { published::startPublishing(); }
    void SetUp() override {
        node =
            published::ownerBranch(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ChannelRecordFields a;
        a.name = "ChA";
        a.value = 1.5f;
        ChannelRecordFields b;
        b.name = "ChB";
        b.value = 2.5f;
        line.registers.putChannelRecord(kSlave, kFirst, a);
        line.registers.putChannelRecord(kSlave, kSecond, b);
        first = std::make_unique<ftdi::Channel>(node, &linkMutex, &device, kFirst);
        second = std::make_unique<ftdi::Channel>(node, &linkMutex, &device, kSecond);
    }

    std::u16string node;
    LateLine line;
    ZRemoteDev device{kSlave, &line};
    tlink::LineLock linkMutex;
    std::unique_ptr<ftdi::Channel> first;
    std::unique_ptr<ftdi::Channel> second;
};

// The first channel's record (or its header) answered late, landing on the second channel's
// header read, on its record read, or on the first channel's own record read of the next
// pass. The first channel's update fails; every value shown Good is its own channel's.
TEST_F(LateRecord, ALateRecordIsNeverPublishedAsAnotherChannels) {
    struct Case {
        const char* name;
        unsigned lateCount;  // the read answered late: the header or the whole record
        int landsOn;         // the request after it whose exchange it lands on
    };
    const Case cases[] = {
        {"record on the next header", kRecordRegisters, 1},
        {"record on the next record", kRecordRegisters, 2},
        {"record on its own record of the next pass", kRecordRegisters, 4},
        {"header on the next header", 4, 1},
        {"header on the next record", 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        line.sendLate(kFirst, c.lateCount, c.landsOn);
        for (int pass = 0; pass < 3; ++pass) {
            first->update();
            second->update();
            const auto a = leaf(node + u".ChA.value");
            const auto b = leaf(node + u".ChB.value");
            if (a.quality == opckit::kQualityGood) {
                EXPECT_EQ(a.bits, bitsOf(1.5f)) << "pass " << pass;
                EXPECT_EQ(leaf(node + u".ChA.name").text, u"ChA");
            }
            if (b.quality == opckit::kQualityGood) {
                EXPECT_EQ(b.bits, bitsOf(2.5f)) << "pass " << pass;
                EXPECT_EQ(leaf(node + u".ChB.name").text, u"ChB");
            }
        }
        // Once the late frame is over, both are Good with their own values.
        EXPECT_EQ(leaf(node + u".ChA.value").quality, opckit::kQualityGood);
        EXPECT_EQ(leaf(node + u".ChB.value").quality, opckit::kQualityGood);
    }
}

}  // namespace
