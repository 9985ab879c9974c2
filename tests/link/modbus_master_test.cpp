// The Modbus RTU master against a scripted byte transport: request frames byte for byte,
// response checks with the traffic each must or must not cause, and transport failures.
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "src/link/exceptions.h"
#include "tests/link/scripted_transport.h"

namespace {

using Bytes = ScriptedTransport::Bytes;
using Reads = std::vector<std::uint32_t>;

// Runs `operation` and returns the code of the ModbusException it throws, or -1.
int modbusCode(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const ModbusException& e) {
        return e.code;
    }
    return -1;
}

class ModbusMaster : public ::testing::Test {
  protected:
    std::uint8_t readHolding(int address, std::uint16_t first, unsigned& count) {
        return master.readHoldingRegisters(address, first, values.data(), count);
    }

    ScriptedTransport master;
    std::array<std::uint16_t, 130> values{};
};

TEST(Crc16, CheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(COrvexModbus::crc16(reinterpret_cast<const std::uint8_t*>(text), 9), 0x4B37);
    EXPECT_EQ(COrvexModbus::crc16(nullptr, 0), 0xFFFF);
}

TEST_F(ModbusMaster, RequestFramesByteForByte) {
    struct Case {
        std::string name;
        std::function<void(COrvexModbus&)> call;
        Bytes frame;
    };
    const std::uint8_t data[] = {0x00, 0x0A, 0x01, 0x02};
    using Read = std::uint8_t (COrvexModbus::*)(int, std::uint16_t, std::uint16_t*, unsigned&);
    const auto reading = [](Read read, int address, std::uint16_t first, unsigned count) {
        return [=](COrvexModbus& m) {
            std::uint16_t v[8];
            unsigned n = count;
            (m.*read)(address, first, v, n);
        };
    };
    const Read holding = &COrvexModbus::readHoldingRegisters;
    const std::vector<Case> cases = {
        {"read 1 holding register of slave 1",
         reading(holding, 1, 0, 1),
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        {"read 4 holding registers of slave 2",
         reading(holding, 2, 0, 4),
         {0x02, 0x03, 0x00, 0x00, 0x00, 0x04, 0x44, 0x3A}},
        {"only the low 8 bits of the address are sent",
         reading(holding, 0x302, 0, 4),
         {0x02, 0x03, 0x00, 0x00, 0x00, 0x04, 0x44, 0x3A}},
        {"read input register",
         reading(&COrvexModbus::readInputRegisters, 0x11, 8, 1),
         {0x11, 0x04, 0x00, 0x08, 0x00, 0x01, 0xB2, 0x98}},
        {"write single register",
         [](COrvexModbus& m) { m.writeSingleRegister(1, 1, 3); },
         {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}},
        {"write multiple registers, data unchanged",
         [&](COrvexModbus& m) {
             unsigned n = 2;
             m.writeMultipleRegisters(1, 1, data, n);
         },
         {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0x92, 0x30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport silent;
        try {
            c.call(silent);
            ADD_FAILURE() << "a silent slave must end in FTDIException 57";
        } catch (const FTDIException& e) {
            EXPECT_EQ(e.code, 57);
        }
        ASSERT_EQ(silent.writes.size(), 1u);
        EXPECT_EQ(silent.writes[0], c.frame);
        EXPECT_EQ(silent.reads, Reads{4});
    }
}

TEST_F(ModbusMaster, ReadStoresRegistersInHostOrder) {
    master.queueFrame({0x01, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD});
    unsigned count = 2;
    EXPECT_EQ(readHolding(1, 0, count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(values[0], 0x1234);
    EXPECT_EQ(values[1], 0xABCD);
    EXPECT_EQ(master.writes.size(), 1u);
    EXPECT_EQ(master.reads, (Reads{4, 5}));
    EXPECT_EQ(master.discards, 1);
    EXPECT_EQ(master.quietWaits, 0);
    EXPECT_TRUE(master.incoming.empty());
}

TEST_F(ModbusMaster, InputRegistersUseFunction4) {
    master.queueFrame({0x05, 0x04, 0x02, 0x00, 0x07});
    unsigned count = 1;
    EXPECT_EQ(master.readInputRegisters(5, 9, values.data(), count), 0);
    EXPECT_EQ(values[0], 7);
    // An answer to the other read function is a mismatch, asked once more.
    master.queueFrame({0x05, 0x03, 0x02, 0x00, 0x07});
    master.queueLater(ScriptedTransport::withCrc({0x05, 0x03, 0x02, 0x00, 0x07}));
    EXPECT_EQ(modbusCode([&] { master.readInputRegisters(5, 9, values.data(), count); }), 5);
}

TEST_F(ModbusMaster, LongestFrameIsAccepted) {
    Bytes frame = {0x01, 0x03, 250};
    for (int i = 0; i < 250; ++i) {
        frame.push_back(static_cast<std::uint8_t>(i));
    }
    master.queueFrame(frame);
    unsigned count = 125;
    EXPECT_EQ(readHolding(1, 0, count), 0);
    EXPECT_EQ(count, 125u);
    EXPECT_EQ(values[124], (248 << 8) | 249);
    EXPECT_EQ(master.reads, (Reads{4, 251}));  // 255 bytes in all
}

// An answer is taken only when it carries exactly the registers asked for: anything else is
// a stale frame or one bent on the line, refused unstored after the line went quiet (here
// twice: the read is asked once more).
TEST_F(ModbusMaster, AnswerMustCarryExactlyTheRegistersAsked) {
    struct Case {
        std::string name;
        std::uint8_t byteCount;
    };
    const std::vector<Case> cases = {
        {"no registers", 0}, {"one fewer", 2}, {"an odd byte count", 5}, {"one more", 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport t;
        Bytes frame = {0x01, 0x03, c.byteCount};
        frame.resize(3 + c.byteCount, 0x11);
        t.queueFrame(frame);
        t.queueLater(ScriptedTransport::withCrc(frame));
        std::uint16_t v[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
        unsigned count = 2;
        EXPECT_EQ(modbusCode([&] { t.readHoldingRegisters(1, 0, v, count); }), 7);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(v[0], 0xEEEE);
        EXPECT_EQ(v[2], 0xEEEE);
        EXPECT_EQ(t.quietWaits, 2);
    }
}

TEST_F(ModbusMaster, ExceptionResponseIsTheResult) {
    values.fill(0xEEEE);
    master.queue({0x01, 0x83, 0x02, 0xC0, 0xF1});
    unsigned count = 4;
    EXPECT_EQ(readHolding(1, 0, count), 2);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(values[0], 0xEEEE);
    EXPECT_EQ(master.reads, (Reads{4, 1}));

    // A code byte of 0 still reads as an exception.
    master.queueFrame({0x01, 0x83, 0x00});
    EXPECT_EQ(readHolding(1, 0, count), 1);
    master.queueFrame({0x01, 0x86, 0x06});
    EXPECT_EQ(master.writeSingleRegister(1, 0, 0), 6);
    master.queueFrame({0x01, 0x90, 0x04});
    unsigned n = 1;
    const std::uint8_t data[2] = {};
    EXPECT_EQ(master.writeMultipleRegisters(1, 0, data, n), 4);
    EXPECT_EQ(n, 1u);
}

TEST_F(ModbusMaster, RegisterCountOutsideRangeSendsNothing) {
    std::uint8_t data[260] = {};
    for (unsigned bad : {0u, 126u}) {
        SCOPED_TRACE(bad);
        unsigned count = bad;
        EXPECT_EQ(modbusCode([&] { readHolding(1, 0, count); }), 9);
        EXPECT_EQ(modbusCode([&] { master.readInputRegisters(1, 0, values.data(), count); }), 9);
        EXPECT_EQ(modbusCode([&] { master.writeMultipleRegisters(1, 0, data, count); }), 9);
        EXPECT_EQ(count, bad);
    }
    EXPECT_TRUE(master.writes.empty());
    EXPECT_TRUE(master.reads.empty());
}

TEST_F(ModbusMaster, MultipleWriteThatWouldNotFitAFrameSendsNothing) {
    std::uint8_t data[250];
    for (unsigned i = 0; i < sizeof data; ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    for (unsigned tooMany : {124u, 125u}) {
        unsigned count = tooMany;
        EXPECT_EQ(modbusCode([&] { master.writeMultipleRegisters(1, 0, data, count); }), 2);
    }
    EXPECT_TRUE(master.writes.empty());

    master.queueFrame({0x01, 0x10, 0x00, 0x00, 0x00, 123});
    unsigned count = 123;
    EXPECT_EQ(master.writeMultipleRegisters(1, 0, data, count), 0);
    ASSERT_EQ(master.writes.size(), 1u);
    const Bytes& frame = master.writes[0];
    ASSERT_EQ(frame.size(), 255u);
    EXPECT_EQ(frame[6], 246);
    EXPECT_EQ(0, std::memcmp(frame.data() + 7, data, 246));
    EXPECT_EQ(COrvexModbus::crc16(frame.data(), 253), frame[253] | (frame[254] << 8));
}

TEST_F(ModbusMaster, MultipleWriteTakesTheReportedQuantity) {
    const std::uint8_t data[4] = {};
    // The echoed first register (here 0x0999) is not compared.
    master.queueFrame({0x01, 0x10, 0x09, 0x99, 0x00, 0x01});
    unsigned count = 2;
    EXPECT_EQ(master.writeMultipleRegisters(1, 0, data, count), 0);
    EXPECT_EQ(count, 1u);
}

TEST_F(ModbusMaster, SingleWriteMustBeEchoed) {
    master.queueFrame({0x01, 0x06, 0x00, 0x05, 0x12, 0x34});
    EXPECT_EQ(master.writeSingleRegister(1, 5, 0x1234), 0);
    master.queueFrame({0x01, 0x06, 0x00, 0x05, 0x12, 0x35});
    EXPECT_EQ(modbusCode([&] { master.writeSingleRegister(1, 5, 0x1234); }), 6);
}

// Responses the reader refuses, with the reads each must have made before it gave up; each
// comes twice, since the read is asked once more after the first.
TEST_F(ModbusMaster, RefusedResponses) {
    struct Case {
        std::string name;
        Bytes frameWithoutCrc;
        int code;
        Reads reads;
    };
    const std::vector<Case> cases = {
        {"answer to another function", {0x01, 0x04, 0x02, 0x00, 0x01}, 5, {4, 3}},
        {"exception answer to another function", {0x01, 0x84, 0x02}, 5, {4, 1}},
        {"function outside the table", {0x01, 0x07, 0x00, 0x00}, 3, {4}},
        {"byte count beyond its bound", {0x01, 0x03, 252, 0x00}, 3, {4}},
        {"maker's function, length high byte set", {0x01, 100, 0x01, 0x00}, 3, {4}},
        {"maker's function, length beyond its bound", {0x01, 100, 0x00, 251}, 3, {4}},
        {"maker's function read whole, then refused",
         {0x01, 100, 0x00, 0x02, 0xAA, 0xBB},
         5,
         {4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport t;
        t.queueFrame(c.frameWithoutCrc);
        t.queueLater(ScriptedTransport::withCrc(c.frameWithoutCrc));
        std::uint16_t v[4];
        unsigned count = 4;
        EXPECT_EQ(modbusCode([&] { t.readHoldingRegisters(1, 0, v, count); }), c.code);
        Reads twice = c.reads;
        twice.insert(twice.end(), c.reads.begin(), c.reads.end());
        EXPECT_EQ(t.reads, twice);
        EXPECT_EQ(t.writes.size(), 2u);
        EXPECT_EQ(t.quietWaits, 2);
    }
}

TEST_F(ModbusMaster, CrcMismatchAfterTheWholeFrame) {
    for (int corrupt : {5, 6}) {  // low, then high CRC byte
        SCOPED_TRACE(corrupt);
        ScriptedTransport t;
        t.queueFrame({0x01, 0x03, 0x02, 0x12, 0x34});
        t.answer[corrupt] ^= 0x01;
        t.queueLater(t.answer);  // garbled again when asked once more
        std::uint16_t v[1] = {0xEEEE};
        unsigned count = 1;
        EXPECT_EQ(modbusCode([&] { t.readHoldingRegisters(1, 0, v, count); }), 16);
        EXPECT_EQ(t.reads, (Reads{4, 3, 4, 3}));
        EXPECT_EQ(v[0], 0xEEEE);
        EXPECT_EQ(t.quietWaits, 2);
    }
}

TEST_F(ModbusMaster, AForeignAnswerCostsItsExchangeAndTheReadIsAskedAgain) {
    // Whatever else the foreign slave sends is dropped with the quiet line, not read as the
    // answer to the next request; the read is asked once more and gets its own answer.
    master.queueFrame({0x03, 0x03, 0x02, 0x00, 0x01});
    master.queue({0x55, 0x55});
    master.queueLater(ScriptedTransport::withCrc({0x02, 0x03, 0x02, 0x00, 0x07}));
    unsigned count = 1;
    EXPECT_EQ(readHolding(2, 0, count), 0);
    EXPECT_EQ(values[0], 7);
    EXPECT_EQ(master.writes.size(), 2u);
    EXPECT_EQ(master.reads, (Reads{4, 3, 4, 3}));
    EXPECT_EQ(master.quietWaits, 1);
    EXPECT_TRUE(master.incoming.empty());
}

TEST_F(ModbusMaster, ASecondForeignAnswerInARowIsRefusedOnceTheLineIsQuiet) {
    master.queueFrame({0x03, 0x03, 0x02, 0x00, 0x01});
    master.queueLater(ScriptedTransport::withCrc({0x04, 0x03, 0x02, 0x00, 0x01}));
    unsigned count = 1;
    EXPECT_EQ(modbusCode([&] { readHolding(2, 0, count); }), 4);
    EXPECT_EQ(master.writes.size(), 2u);
    EXPECT_EQ(master.quietWaits, 2);
    EXPECT_TRUE(master.incoming.empty());
}

// The late answer of the issue: a slave answers after the read timeout. Neither a frame
// already waiting before a request nor one arriving after the master gave up may become the
// answer to a later request, even one of the same shape.
TEST_F(ModbusMaster, StaleAndLateFramesNeverBecomeAnswers) {
    const Bytes stale = ScriptedTransport::withCrc({0x01, 0x03, 0x04, 0xDE, 0xAD, 0xBE, 0xEF});

    // Waiting before the request: dropped with the receive side every request starts from.
    master.queueArrived(stale);
    master.queueFrame({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
    unsigned count = 2;
    EXPECT_EQ(readHolding(1, 0, count), 0);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], 2);
    EXPECT_EQ(master.quietWaits, 0);

    // No answer in time; the late one comes while the master waits for quiet, and the next
    // request of the same shape hears only its own answer.
    master.queueLate(stale);
    EXPECT_THROW(readHolding(1, 0, count), FTDIException);
    EXPECT_EQ(master.quietWaits, 1);
    master.queueFrame({0x01, 0x03, 0x04, 0x00, 0x05, 0x00, 0x06});
    EXPECT_EQ(readHolding(1, 0, count), 0);
    EXPECT_EQ(values[0], 5);
    EXPECT_EQ(values[1], 6);
}

// A corrupted length byte: the frame is read to a length it does not have. One wait for the
// quiet line ends it (a shorter length makes a wrong CRC, and its read is asked once more,
// into silence: one wait more); the very next request is answered normally.
TEST_F(ModbusMaster, CorruptedLengthCostsOneQuietWait) {
    const std::pair<std::uint8_t, int> cases[] = {{0x02, 2}, {0x08, 1}, {0xF0, 1}};
    for (const auto& [bent, waits] : cases) {
        SCOPED_TRACE(static_cast<int>(bent));
        ScriptedTransport t;
        t.queueFrame({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
        t.answer[2] = bent;
        std::uint16_t v[2] = {0xEEEE, 0xEEEE};
        unsigned count = 2;
        EXPECT_THROW(t.readHoldingRegisters(1, 0, v, count), Exception);
        EXPECT_EQ(t.quietWaits, waits);
        EXPECT_EQ(v[0], 0xEEEE);

        t.queueFrame({0x01, 0x03, 0x04, 0x00, 0x03, 0x00, 0x04});
        EXPECT_EQ(t.readHoldingRegisters(1, 0, v, count), 0);
        EXPECT_EQ(v[0], 3);
        EXPECT_EQ(v[1], 4);
        EXPECT_EQ(t.quietWaits, waits);
    }
}

TEST_F(ModbusMaster, TransportFailuresPassThroughUnchanged) {
    unsigned count = 1;
    master.failWrites = true;
    try {
        readHolding(1, 0, count);
        ADD_FAILURE() << "no exception";
    } catch (const FTDIException& e) {
        EXPECT_EQ(e.code, 58);
    }
    EXPECT_TRUE(master.reads.empty());

    // A frame cut short in its second piece.
    ScriptedTransport cut;
    cut.queue({0x01, 0x03, 0x04, 0x00, 0x01});
    std::uint16_t v[2] = {0xEEEE, 0xEEEE};
    count = 2;
    try {
        cut.readHoldingRegisters(1, 0, v, count);
        ADD_FAILURE() << "no exception";
    } catch (const FTDIException& e) {
        EXPECT_EQ(e.code, 57);
    }
    EXPECT_EQ(cut.reads, (Reads{4, 5}));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(v[0], 0xEEEE);
}

TEST_F(ModbusMaster, UnsupportedOperationsTouchNothing) {
    std::uint8_t bits[4] = {};
    unsigned count = 1;
    EXPECT_EQ(modbusCode([&] { master.readCoils(1, 0, bits, count); }), 0);
    EXPECT_EQ(modbusCode([&] { master.readDiscreteInputs(1, 0, bits, count); }), 0);
    EXPECT_EQ(modbusCode([&] { master.writeSingleCoil(1, 0, true); }), 0);
    EXPECT_EQ(modbusCode([&] { master.writeMultipleCoils(1, 0, bits, count); }), 0);
    EXPECT_TRUE(master.writes.empty());
    EXPECT_TRUE(master.reads.empty());
}

TEST_F(ModbusMaster, RequestFunctionsOutsideTheFramerSendNothing) {
    for (std::uint8_t function : {1, 2, 5, 15, 100}) {
        const std::uint8_t pdu[6] = {function, 0, 0, 0, 1, 2};
        EXPECT_EQ(modbusCode([&] { master.sendRequest(1, pdu); }), 1);
    }
    EXPECT_TRUE(master.writes.empty());
}

TEST_F(ModbusMaster, ReceivedFrameIsHandedBackWhole) {
    master.queueArrived(ScriptedTransport::withCrc({0x07, 0x83, 0x05}));
    std::uint8_t frame[COrvexModbus::kFrameSize];
    std::memset(frame, 0xEE, sizeof frame);
    EXPECT_EQ(master.receiveResponse(frame), 2u);
    EXPECT_EQ(frame[0], 0x07);
    EXPECT_EQ(frame[1], 0x83);
    EXPECT_EQ(frame[2], 0x05);
    EXPECT_EQ(frame[5], 0);  // zeroed before the read
}

// The quiet-line wait after a read timeout that brought not a byte, at an address nothing has
// come from yet, is owed to the next request to that address: a pass over empty addresses
// costs their timeouts and nothing more. Each case is a run of requests by slave address, with
// what each finds ("ok": a normal answer; "silent": not a byte; "short": part of an answer),
// and the quiet waits counted as each request went out and after the last.
TEST_F(ModbusMaster, QuietLineOwedToTheNextRequestToAnEmptyAddress) {
    struct Request {
        int address;
        const char* finds;
    };
    struct Case {
        const char* name;
        std::vector<Request> requests;
        std::vector<int> waitsBeforeEach;
        int waitsAtEnd;
    };
    const std::vector<Case> cases = {
        {"empty addresses in a row wait for nothing",
         {{5, "silent"}, {6, "silent"}, {7, "silent"}},
         {0, 0, 0},
         0},
        {"the next request to the same address pays the wait first",
         {{5, "silent"}, {2, "ok"}, {5, "silent"}},
         {0, 0, 1},
         1},
        {"a later silence settles the debt",
         {{5, "silent"}, {6, "silent"}, {5, "silent"}},
         {0, 0, 0},
         0},
        {"an address that has answered gets its wait at once",
         {{2, "ok"}, {2, "silent"}, {3, "silent"}},
         {0, 0, 1},
         1},
        {"a short answer gets its wait at once", {{5, "short"}, {6, "silent"}}, {0, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport t;
        t.tellsSilence = true;
        for (const Request& r : c.requests) {
            const std::string finds = r.finds;
            if (finds == "ok") {
                t.queueFrame({static_cast<std::uint8_t>(r.address), 0x03, 0x02, 0x00, 0x07});
            } else if (finds == "short") {
                t.queue({static_cast<std::uint8_t>(r.address), 0x03});
            }
            std::uint16_t v[1] = {};
            unsigned count = 1;
            if (finds == "ok") {
                EXPECT_EQ(t.readHoldingRegisters(r.address, 0, v, count), 0);
                EXPECT_EQ(v[0], 7);
            } else {
                EXPECT_THROW(t.readHoldingRegisters(r.address, 0, v, count), FTDIException);
            }
        }
        EXPECT_EQ(t.quietWaitsBeforeWrites, c.waitsBeforeEach);
        EXPECT_EQ(t.quietWaits, c.waitsAtEnd);
    }
}

// A slow slave at 5, never heard before, answers only while 6 is asked: the answer is refused
// as another slave's, named as such, counted for slave 5 and not for 6, and the line is let go
// quiet. From then on 5 is a slave that speaks, so its next silence gets its wait at once.
TEST_F(ModbusMaster, ALateAnswerDuringTheNextAddressIsRefusedAndCountedForItsSender) {
    master.tellsSilence = true;
    unsigned count = 1;
    master.queueLate(ScriptedTransport::withCrc({0x05, 0x03, 0x02, 0x12, 0x34}));
    EXPECT_THROW(readHolding(5, 0, count), FTDIException);
    EXPECT_EQ(master.quietWaits, 0);
    // Refused, and 6 asked again once the line is quiet: its silence then is its own.
    EXPECT_THROW(readHolding(6, 0, count), FTDIException);
    EXPECT_EQ(master.quietWaits, 1);
    EXPECT_TRUE(master.incoming.empty());
    const tlink::BusCounters& counters = *master.counters();
    EXPECT_EQ(counters.of(5).framesDiscarded, 1u);
    EXPECT_EQ(counters.of(5).readTimeouts, 1u);
    EXPECT_EQ(std::string(counters.of(5).lastError),
              "an answer that arrived while another slave was asked (Modbus 4)");
    EXPECT_EQ(counters.of(6).framesDiscarded, 0u);
    EXPECT_EQ(counters.of(6).readTimeouts, 1u);
    EXPECT_EQ(counters.of(6).requestsSent, 2u);

    EXPECT_THROW(readHolding(5, 0, count), FTDIException);
    EXPECT_EQ(master.quietWaits, 2);
}

// A read timeout is told apart as a late answer when the slave asked did answer, too late:
// its frame came while the line was let go quiet, part of it came in time, or a frame of its
// own landed on another slave's exchange since it last answered in time (which explains one
// timeout only). An exchange lost to another slave's late frame and made good by asking again
// is kept for the caller to take, once.
TEST_F(ModbusMaster, LateAnswersAndExchangesLostToThemAreToldApart) {
    using Bytes = ScriptedTransport::Bytes;
    const Bytes ofTwo = ScriptedTransport::withCrc({0x02, 0x03, 0x02, 0x00, 0x07});
    const Bytes ofFive = ScriptedTransport::withCrc({0x05, 0x03, 0x02, 0x00, 0x05});
    const auto late = [&](int address) {
        unsigned count = 1;
        try {
            readHolding(address, 0, count);
        } catch (const LateAnswerException& e) {
            EXPECT_EQ(e.code, 57);
            return true;
        } catch (const FTDIException& e) {
            EXPECT_EQ(e.code, 57);
            return false;
        }
        ADD_FAILURE() << "answered in time";
        return false;
    };
    unsigned count = 1;
    master.queue(ofTwo);
    ASSERT_EQ(readHolding(2, 0, count), 0);
    EXPECT_EQ(master.takeLostExchange(2), -1);

    master.queueLate(ofTwo);
    EXPECT_TRUE(late(2)) << "its answer came while the line was let go quiet";
    EXPECT_FALSE(late(2)) << "nothing came at all";
    master.queue({0x02, 0x03});
    EXPECT_TRUE(late(2)) << "the start of its answer came in time";

    // 5's late frame takes 2's exchange; 2 asked again answers.
    master.queue(ofFive);
    master.queueLater(ofTwo);
    ASSERT_EQ(readHolding(2, 0, count), 0);
    EXPECT_EQ(values[0], 7);
    EXPECT_EQ(master.takeLostExchange(2), 5);
    EXPECT_EQ(master.takeLostExchange(2), -1);
    EXPECT_TRUE(late(5)) << "heard late in 2's exchange";
    EXPECT_FALSE(late(5)) << "one late frame explains one timeout";
    // Heard late again, then answering in time: its next silence is silence.
    master.queue(ofFive);
    master.queueLater(ofTwo);
    ASSERT_EQ(readHolding(2, 0, count), 0);
    EXPECT_EQ(master.takeLostExchange(2), 5);
    master.queue(ofFive);
    ASSERT_EQ(readHolding(5, 0, count), 0);
    EXPECT_FALSE(late(5));

    // A garbled answer made good by asking again was no other slave's.
    Bytes garbled = ofTwo;
    garbled.back() ^= 0xFF;
    master.queue(garbled);
    master.queueLater(ofTwo);
    ASSERT_EQ(readHolding(2, 0, count), 0);
    EXPECT_EQ(master.takeLostExchange(2), -1);
}

}  // namespace
