// The bus's traffic counters as the Modbus master keeps them: one exchange of each kind and
// the counter it moves (and only that one), per slave address and for the whole bus, with the
// last error in words; the counts of the remote device access and the channels beside them.
#include "src/link/bus_counters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/link/scripted_transport.h"

namespace {

using Bytes = ScriptedTransport::Bytes;
using Counts = tlink::BusCounters::Counts;

// The counters as numbers, so that a case can say which of them moved.
struct Moved {
    std::uint64_t requests = 0, good = 0, timeouts = 0, crc = 0, discarded = 0, exceptions = 0;
    bool operator==(const Moved& o) const {
        return requests == o.requests && good == o.good && timeouts == o.timeouts && crc == o.crc &&
               discarded == o.discarded && exceptions == o.exceptions;
    }
};

std::ostream& operator<<(std::ostream& out, const Moved& m) {
    return out << "{requests " << m.requests << ", good " << m.good << ", timeouts " << m.timeouts
               << ", crc " << m.crc << ", discarded " << m.discarded << ", exceptions "
               << m.exceptions << "}";
}

Moved moved(const Counts& c) {
    return {c.requestsSent, c.goodAnswers,     c.readTimeouts,
            c.crcErrors,    c.framesDiscarded, c.allExceptionAnswers()};
}

TEST(BusCounters, EachExchangeMovesItsOwnCounter) {
    constexpr std::uint8_t kSlave = 9;
    struct Case {
        const char* what;
        Bytes answer;  // queued as it stands
        Moved want;
        const char* lastErrorMentions;  // "" when no error is to be kept
    };
    const Case cases[] = {
        {"a good answer",
         ScriptedTransport::withCrc({kSlave, 3, 2, 0x12, 0x34}),
         {1, 1, 0, 0, 0, 0},
         ""},
        {"an exception answer",
         ScriptedTransport::withCrc({kSlave, 0x83, 2}),
         {1, 0, 0, 0, 0, 1},
         ""},
        {"silence", {}, {1, 0, 1, 0, 0, 0}, "FTDI 57"},
        {"half an answer", {kSlave, 3, 2, 0x12}, {1, 0, 1, 0, 0, 0}, "FTDI 57"},
        {"a wrong CRC", {kSlave, 3, 2, 0x12, 0x34, 0, 0}, {2, 0, 0, 2, 0, 0}, "Modbus 16"},
        {"another function's answer",
         ScriptedTransport::withCrc({kSlave, 4, 2, 0x12, 0x34}),
         {2, 0, 0, 0, 2, 0},
         "Modbus 5"},
        {"an impossible length", {kSlave, 3, 0xFF, 0, 0}, {2, 0, 0, 0, 2, 0}, "Modbus 3"},
        {"two registers for one",
         ScriptedTransport::withCrc({kSlave, 3, 4, 0, 1, 0, 2}),
         {2, 0, 0, 0, 2, 0},
         "Modbus 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTransport master;
        master.queue(c.answer);
        // A frame that is not the answer has its read asked once more, and comes again.
        master.queueLater(c.answer);
        std::uint16_t value = 0;
        unsigned count = 1;
        try {
            master.readHoldingRegisters(kSlave, 0, &value, count);
        } catch (const Exception&) {
            // The counters tell the story.
        }
        const tlink::BusCounters& counters = *master.counters();
        EXPECT_EQ(moved(counters.of(kSlave)), c.want);
        EXPECT_EQ(moved(counters.total()), c.want);
        EXPECT_EQ(moved(counters.of(kSlave + 1)), Moved{});
        EXPECT_GT(counters.lineTime(), 0.0);
        const std::string lastError = counters.of(kSlave).lastError;
        EXPECT_NE(lastError.find(c.lastErrorMentions), std::string::npos) << lastError;
        EXPECT_EQ(counters.of(kSlave).lastErrorAt != 0, *c.lastErrorMentions != '\0');
        EXPECT_EQ(counters.total().lastError, counters.of(kSlave).lastError);
        EXPECT_EQ(counters.of(kSlave).lastGoodAnswer != 0, c.want.good == 1);
    }
}

// Another slave's answer is that slave's frame: discarded and kept as its last error, while
// the slave asked counts its request alone.
TEST(BusCounters, AnotherSlavesAnswerCountsForTheSlaveThatSentIt) {
    constexpr std::uint8_t kAsked = 9;
    constexpr std::uint8_t kSender = 4;
    ScriptedTransport master;
    master.queue(ScriptedTransport::withCrc({kSender, 3, 2, 0x12, 0x34}));
    // The slave asked answers right when asked again: nothing failed there.
    master.queueLater(ScriptedTransport::withCrc({kAsked, 3, 2, 0x00, 0x05}));
    std::uint16_t value = 0;
    unsigned count = 1;
    EXPECT_EQ(master.readHoldingRegisters(kAsked, 0, &value, count), 0);
    EXPECT_EQ(value, 5);
    const tlink::BusCounters& counters = *master.counters();
    EXPECT_EQ(moved(counters.of(kAsked)), (Moved{2, 1, 0, 0, 0, 0}));
    EXPECT_EQ(moved(counters.of(kSender)), (Moved{0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(moved(counters.total()), (Moved{2, 1, 0, 0, 1, 0}));
    EXPECT_EQ(std::string(counters.of(kAsked).lastError), "");
    EXPECT_EQ(counters.of(kAsked).lastErrorAt, 0u);
    EXPECT_EQ(std::string(counters.of(kSender).lastError),
              "an answer that arrived while another slave was asked (Modbus 4)");
    EXPECT_EQ(counters.total().lastError, counters.of(kSender).lastError);
}

TEST(BusCounters, ExceptionCodesAddressesAndTheOtherCounts) {
    ScriptedTransport master;
    tlink::BusCounters& counters = *master.counters();
    std::uint16_t value = 0;
    for (std::uint8_t code : {6, 6, 2, 0x20}) {
        master.queueFrame({5, 0x83, code});
        unsigned count = 1;
        EXPECT_EQ(master.readHoldingRegisters(5, 0, &value, count), code);
    }
    master.failWrites = true;  // a request that never left counts as none
    unsigned count = 1;
    EXPECT_THROW(master.readHoldingRegisters(6, 0, &value, count), FTDIException);

    const Counts five = counters.of(5);
    EXPECT_EQ(five.exceptionAnswers[6], 2u);
    EXPECT_EQ(five.exceptionAnswers[2], 1u);
    EXPECT_EQ(five.exceptionAnswers[0], 1u);  // a code past the defined ones
    EXPECT_EQ(five.allExceptionAnswers(), 4u);
    EXPECT_EQ(counters.of(6).requestsSent, 0u);

    counters.countBusyRetry(5);
    counters.countBusyRetry(5);
    counters.countFailedUpdate(5, nullptr);
    const ZRemoteDevException busy(6);
    counters.countFailedUpdate(7, &busy);
    counters.countRequest(200);  // beyond the bus's addresses: counted in slot 0
    EXPECT_EQ(counters.of(5).busyRetries, 2u);
    EXPECT_EQ(counters.of(5).failedChannelUpdates, 1u);
    EXPECT_NE(std::string(counters.of(5).lastError).find("outside the device layer"),
              std::string::npos);
    EXPECT_NE(std::string(counters.total().lastError).find("busy"), std::string::npos);
    EXPECT_EQ(counters.of(0).requestsSent, 1u);
    const Counts all = counters.total();
    EXPECT_EQ(all.requestsSent, 5u);
    EXPECT_EQ(all.busyRetries, 2u);
    EXPECT_EQ(all.failedChannelUpdates, 2u);
}

// The pass over the bus addresses tells which of its requests and timeouts were the probe of
// an empty address: counted apart, and still in the requests and timeouts as before.
TEST(BusCounters, AProbeOfAnEmptyAddressCountsApart) {
    constexpr std::uint8_t kEmpty = 12;
    ScriptedTransport master;
    tlink::BusCounters& counters = *master.counters();
    std::uint16_t value = 0;
    unsigned count = 1;
    master.queueFrame({kEmpty, 3, 2, 0, 1});  // an earlier answer there: not part of the probe
    EXPECT_EQ(master.readHoldingRegisters(kEmpty, 0, &value, count), 0);

    const Counts before = counters.of(kEmpty);
    EXPECT_THROW(master.readHoldingRegisters(kEmpty, 0, &value, count), FTDIException);
    counters.countEmptyAddressScan(kEmpty, before);
    const Counts after = counters.of(kEmpty);
    EXPECT_EQ(moved(after), (Moved{2, 1, 1, 0, 0, 0}));
    EXPECT_EQ(after.emptyAddressScans, 1u);
    EXPECT_EQ(after.emptyAddressTimeouts, 1u);
    EXPECT_EQ(counters.total().emptyAddressScans, 1u);
    EXPECT_EQ(counters.total().emptyAddressTimeouts, 1u);

    // A probe whose request never left counts nothing; nor does a probe at another address
    // move this one.
    master.failWrites = true;
    const Counts again = counters.of(kEmpty);
    EXPECT_THROW(master.readHoldingRegisters(kEmpty, 0, &value, count), FTDIException);
    counters.countEmptyAddressScan(kEmpty, again);
    counters.countEmptyAddressScan(kEmpty + 1, counters.of(kEmpty + 1));
    EXPECT_EQ(counters.total().emptyAddressScans, 1u);
    EXPECT_EQ(counters.total().emptyAddressTimeouts, 1u);
    EXPECT_EQ(counters.of(kEmpty + 1).emptyAddressScans, 0u);
}

// Silence at an empty address is no error of the bus: after the probe the last error, of the
// address and of the bus, is what it was before; a probe that met a garbled answer keeps it,
// and so does a device's own timeout.
TEST(BusCounters, AProbeThatMetOnlySilenceLeavesNoLastError) {
    constexpr std::uint8_t kEmpty = 12, kDevice = 3;
    ScriptedTransport master;
    tlink::BusCounters& counters = *master.counters();
    std::uint16_t value = 0;
    unsigned count = 1;
    const auto probeInSilence = [&](std::uint8_t address) {
        const Counts before = counters.of(address);
        EXPECT_THROW(master.readHoldingRegisters(address, 0, &value, count), FTDIException);
        counters.countEmptyAddressScan(address, before);
    };

    probeInSilence(kEmpty);
    EXPECT_STREQ(counters.of(kEmpty).lastError, "");
    EXPECT_EQ(counters.of(kEmpty).lastErrorAt, 0u);
    EXPECT_STREQ(counters.total().lastError, "");
    EXPECT_EQ(counters.total().lastErrorAt, 0u);
    EXPECT_EQ(counters.total().emptyAddressTimeouts, 1u);

    // A device that stops answering: its timeout is the bus's last error, and stays so
    // through the next probe of the empty address.
    EXPECT_THROW(master.readHoldingRegisters(kDevice, 0, &value, count), FTDIException);
    const Counts device = counters.of(kDevice);
    EXPECT_NE(std::string(device.lastError).find("FTDI 57"), std::string::npos);
    probeInSilence(kEmpty);
    EXPECT_STREQ(counters.total().lastError, device.lastError);
    EXPECT_EQ(counters.total().lastErrorAt, device.lastErrorAt);
    EXPECT_STREQ(counters.of(kEmpty).lastError, "");

    // Noise at the empty address is an error of the bus, even where no device is.
    const Counts before = counters.of(kEmpty);
    master.queue({kEmpty, 3, 2, 0, 1, 0, 0});  // a wrong CRC; asked again, silence
    EXPECT_THROW(master.readHoldingRegisters(kEmpty, 0, &value, count), FTDIException);
    EXPECT_EQ(counters.of(kEmpty).crcErrors, 1u);
    counters.countEmptyAddressScan(kEmpty, before);
    EXPECT_NE(counters.of(kEmpty).lastErrorAt, 0u);
    EXPECT_EQ(counters.total().lastErrorAt, counters.of(kEmpty).lastErrorAt);
}

}  // namespace
