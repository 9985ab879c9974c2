// A scripted byte transport for the Modbus master: the test queues the bytes the slave sends,
// and the transport records every write and the size of every read. A read that finds fewer
// bytes queued than it asks for takes what is there and throws FTDIException 57, as the FTDI
// link does when its read timeout runs out; a write throws FTDIException 58 when told to.
// Single-threaded.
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

    // Bytes the slave sends, as they stand.
    void queue(const Bytes& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }
    // A frame without its CRC; the CRC is appended, low byte first.
    void queueFrame(Bytes frame) {
        const std::uint16_t crc = crc16(frame.data(), frame.size());
        frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        queue(frame);
    }

    void read(std::uint8_t* buffer, std::uint32_t count) override {
        reads.push_back(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (incoming.empty()) {
                throw FTDIException(57);
            }
            buffer[i] = incoming.front();
            incoming.pop_front();
        }
    }
    void write(const std::uint8_t* buffer, std::uint32_t count) override {
        writes.emplace_back(buffer, buffer + count);
        if (failWrites) {
            throw FTDIException(58);
        }
    }

    // The framing steps, open to tests.
    using COrvexModbus::receiveResponse;
    using COrvexModbus::sendRequest;

    std::deque<std::uint8_t> incoming;
    std::vector<Bytes> writes;
    std::vector<std::uint32_t> reads;
    bool failWrites = false;
};
