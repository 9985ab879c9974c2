// A scripted byte transport for the Modbus master: the test queues the bytes the slave sends
// in answer to the next request (they arrive when that request is written), bytes already
// waiting before it (a stale answer), and bytes that arrive while the master waits for the
// line to go quiet or, if it never waits, just after its following request (a late answer:
// there it would lie in front of that request's own answer). The transport records every write, the
// size of every read and every wait for quiet. A read that finds fewer bytes than it asks for takes
// what is there and throws FTDIException 57, as the FTDI link does when its read timeout runs out;
// a write throws FTDIException 58 when told to. Only when told to does it say whether a read
// has brought any byte since the last write (as the FTDI link does); otherwise the master
// cannot tell a silent timeout from a short answer. Single-threaded.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include "src/link/exceptions.h"
#include "src/link/modbus_master.h"

class ScriptedTransport : public COrvexModbus {
  public:
    using Bytes = std::vector<std::uint8_t>;

    // Bytes the slave sends in answer to the next request, as they stand.
    void queue(const Bytes& bytes) { answer.insert(answer.end(), bytes.begin(), bytes.end()); }
    // Bytes the slave sends in answer to the request after the next (and so on, one a call).
    void queueLater(const Bytes& bytes) { laterAnswers.push_back(bytes); }
    // A frame without its CRC; the CRC is appended, low byte first.
    void queueFrame(Bytes frame) { queue(withCrc(std::move(frame))); }
    // Bytes that have arrived already, before the next request is written.
    void queueArrived(const Bytes& bytes) {
        incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    }
    // The answer to the next request, sent after the master has given up on it.
    void queueLate(const Bytes& bytes) {
        late = bytes;
        lateDue = false;
    }

    static Bytes withCrc(Bytes frame) {
        const std::uint16_t crc = crc16(frame.data(), frame.size());
        frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        return frame;
    }

    void read(std::uint8_t* buffer, std::uint32_t count) override {
        reads.push_back(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (incoming.empty()) {
                throw FTDIException(57);
            }
            buffer[i] = incoming.front();
            incoming.pop_front();
            ++readSinceWrite;
        }
    }
    void write(const std::uint8_t* buffer, std::uint32_t count) override {
        writes.emplace_back(buffer, buffer + count);
        readSinceWrite = 0;
        quietWaitsBeforeWrites.push_back(quietWaits);
        if (failWrites) {
            throw FTDIException(58);
        }
        if (lateDue) {
            lateArrives();
        }
        lateDue = !late.empty();
        incoming.insert(incoming.end(), answer.begin(), answer.end());
        answer.clear();
        if (!laterAnswers.empty()) {
            answer = laterAnswers.front();
            laterAnswers.pop_front();
        }
    }
    bool nothingReadSinceWrite() const override { return tellsSilence && readSinceWrite == 0; }
    void discardInput() override {
        ++discards;
        incoming.clear();
    }
    void awaitQuietLine() override {
        ++quietWaits;
        if (lateDue) {
            lateArrives();
        }
        quietFirstByte = incoming.empty() ? -1 : incoming.front();
        discardInput();
    }
    int quietLineFirstByte() const override { return quietFirstByte; }

    void lateArrives() {
        incoming.insert(incoming.end(), late.begin(), late.end());
        late.clear();
        lateDue = false;
    }

    // The framing steps, open to tests.
    using COrvexModbus::receiveResponse;
    using COrvexModbus::sendRequest;

    Bytes answer;                       // sent in answer to the next request
    std::deque<Bytes> laterAnswers;     // to the requests after it, one each
    std::deque<std::uint8_t> incoming;  // arrived, not yet read
    Bytes late;                         // a late answer, on its way once its request is out
    bool lateDue = false;
    std::vector<Bytes> writes;
    std::vector<std::uint32_t> reads;
    int discards = 0;
    int quietWaits = 0;
    bool failWrites = false;
    bool tellsSilence = false;
    std::uint32_t readSinceWrite = 0;
    int quietFirstByte = -1;
    std::vector<int> quietWaitsBeforeWrites;  // quietWaits as each write began
};
