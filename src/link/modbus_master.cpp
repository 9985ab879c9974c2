#include "src/link/modbus_master.h"

#include <cstring>

#include "src/link/exceptions.h"

namespace {

constexpr std::uint8_t kExceptionBit = 0x80;
// Bytes of a function-16 request PDU before its data.
constexpr std::size_t kMultipleWriteHeader = 6;
// Largest data part of a function-16 request that still fits one frame.
constexpr unsigned kMaxWriteBytes = COrvexModbus::kFrameSize - 3 - kMultipleWriteHeader;
// Largest byte counts a response may carry and still fit one frame.
constexpr unsigned kMaxReadBytes = 251;
constexpr unsigned kMaxMakerBytes = 250;

// PDU length of a response from its first bytes (function code and the two after it), or 0
// when the reader does not accept it.
std::size_t responsePduLength(const std::uint8_t* pdu) {
    const std::uint8_t function = pdu[0];
    if (function & kExceptionBit) {
        return 2;
    }
    switch (static_cast<tlink::ModbusFunction>(function)) {
        case tlink::ModbusFunction::kReadHoldingRegisters:
        case tlink::ModbusFunction::kReadInputRegisters:
            return pdu[1] <= kMaxReadBytes ? pdu[1] + 2u : 0;
        case tlink::ModbusFunction::kWriteSingleRegister:
        case tlink::ModbusFunction::kWriteMultipleRegisters:
            return 5;
        case tlink::ModbusFunction::kMaker:
            // A 16-bit length whose high byte must be 0.
            return pdu[1] == 0 && pdu[2] <= kMaxMakerBytes ? pdu[2] + 3u : 0;
        default:
            return 0;
    }
}

// Whether a read whose exchange ended in `failure` is asked once more. A frame came, but not
// the answer: another slave's late frame, or one that crossed it on the line. The line has
// gone quiet since, so the slave asked loses only that exchange to it. A read may be repeated.
bool askAgainAfter(const ModbusException& failure) {
    switch (static_cast<tlink::ModbusStep>(failure.code)) {
        case tlink::ModbusStep::kForeignAnswer:
        case tlink::ModbusStep::kBadCrc:
        case tlink::ModbusStep::kImpossibleAnswer:
        case tlink::ModbusStep::kOtherFunction:
        case tlink::ModbusStep::kRegisterCountMismatch:
            return true;
        default:
            return false;
    }
}

// A read timeout as the line gives it, not the driver's refusal.
bool isReadTimeout(const Exception& failure) {
    return dynamic_cast<const FTDIException*>(&failure) != nullptr &&
           dynamic_cast<const FTDIDriverException*>(&failure) == nullptr &&
           failure.code == tlink::stepCode(tlink::FtdiStep::kRead);
}

void checkRegisterCount(unsigned count) {
    if (count == 0 || count > COrvexModbus::kMaxRegisters) {
        throw ModbusException(tlink::ModbusStep::kRegisterCountOutOfRange);
    }
}

}  // namespace

std::uint16_t COrvexModbus::crc16(const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        }
    }
    return crc;
}

void COrvexModbus::sendRequest(std::uint8_t address, const std::uint8_t* pdu,
                               const std::uint8_t* payload) {
    std::size_t length = 0;
    std::size_t payloadLength = 0;
    switch (static_cast<tlink::ModbusFunction>(pdu[0])) {
        case tlink::ModbusFunction::kReadHoldingRegisters:
        case tlink::ModbusFunction::kReadInputRegisters:
        case tlink::ModbusFunction::kWriteSingleRegister:
            length = 5;
            break;
        case tlink::ModbusFunction::kWriteMultipleRegisters:
            payloadLength = pdu[5];
            if (payloadLength > kMaxWriteBytes) {
                throw ModbusException(tlink::ModbusStep::kRequestTooLong);
            }
            length = kMultipleWriteHeader + payloadLength;
            break;
        default:
            throw ModbusException(tlink::ModbusStep::kUnknownFunction);
    }
    std::uint8_t frame[kFrameSize];
    frame[0] = address;
    std::memcpy(frame + 1, pdu, length - payloadLength);
    if (payloadLength != 0) {
        std::memcpy(frame + 1 + kMultipleWriteHeader, payload, payloadLength);
    }
    const std::uint16_t crc = crc16(frame, length + 1);
    frame[length + 1] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[length + 2] = static_cast<std::uint8_t>(crc >> 8);
    asked = address;
    payOwedQuiet(address);
    discardInput();
    recoveredThisExchange = false;
    exchangeStarted = std::chrono::steady_clock::now();
    write(frame, static_cast<std::uint32_t>(length + 3));
    traffic.countRequest(address);
}

std::size_t COrvexModbus::receiveResponse(std::uint8_t (&frame)[kFrameSize]) {
    std::memset(frame, 0, sizeof frame);
    read(frame, 4);
    const std::size_t length = responsePduLength(frame + 1);
    if (length == 0) {
        throw ModbusException(tlink::ModbusStep::kImpossibleAnswer);
    }
    read(frame + 4, static_cast<std::uint32_t>(length - 1));
    const std::uint16_t crc = crc16(frame, length + 1);
    if (frame[length + 1] != (crc & 0xFF) || frame[length + 2] != (crc >> 8)) {
        throw ModbusException(tlink::ModbusStep::kBadCrc);
    }
    return length;
}

std::uint8_t COrvexModbus::exchangeAnswer(std::uint8_t address, tlink::ModbusFunction function,
                                          std::uint8_t (&frame)[kFrameSize]) {
    try {
        receiveResponse(frame);
        heard.set(frame[0]);
        if (frame[0] != address) {
            throw ForeignAnswerException(frame[0], address);
        }
        if ((frame[1] & ~kExceptionBit) != tlink::functionByte(function)) {
            throw ModbusException(tlink::ModbusStep::kOtherFunction);
        }
        heardLate.reset(address);
    } catch (const ForeignAnswerException& foreign) {
        // Counted for the slave that spoke; the one asked said nothing that came through.
        traffic.countFailure(foreign.answeredBy, foreign);
        heardLate.set(foreign.answeredBy);
        recoverLine();
        throw;
    } catch (const Exception& failure) {
        traffic.countFailure(address, failure);
        afterFailure(address, failure);
        if (isReadTimeout(failure) && answeredLate(address, frame)) {
            throw LateAnswerException();
        }
        throw;
    } catch (...) {
        recoverLine();
        throw;
    }
    // Counted up to here; a refusal of the answer after this counts its recovery alone.
    const auto answered = std::chrono::steady_clock::now();
    traffic.countLineTime(answered - exchangeStarted);
    exchangeStarted = answered;
    if (frame[1] & kExceptionBit) {
        traffic.countExceptionAnswer(address, frame[2]);
        return frame[2] != 0 ? frame[2] : 1;
    }
    return 0;
}

bool COrvexModbus::answeredLate(std::uint8_t address, const std::uint8_t (&frame)[kFrameSize]) {
    // A part of an answer read before the timeout is late too: its rest came after it.
    const bool late = (recoveredThisExchange && quietLineFirstByte() == address) ||
                      frame[0] == address || heardLate.test(address);
    heardLate.reset(address);
    return late;
}

int COrvexModbus::takeLostExchange(std::uint8_t address) {
    const int to = lostExchangeTo[address];
    lostExchangeTo[address] = 0;
    return to != 0 ? to : -1;
}

bool COrvexModbus::timedOutBehindAnother(std::uint8_t address, const Exception& failure) const {
    const int first = quietLineFirstByte();
    return failure.code == tlink::stepCode(tlink::FtdiStep::kRead) && recoveredThisExchange &&
           first >= 0 && first != address;
}

void COrvexModbus::recoverLine() noexcept {
    quietOwed = false;
    recoveredThisExchange = true;
    try {
        awaitQuietLine();
        const int first = quietLineFirstByte();
        if (first > 0 && first != asked) {
            heardLate.set(static_cast<std::size_t>(first));
        }
    } catch (...) {
        // Absorbed: the failed exchange is what the caller needs to hear, and a link too
        // broken to wait on fails the next request by itself.
    }
    traffic.countLineTime(std::chrono::steady_clock::now() - exchangeStarted);
}

void COrvexModbus::afterFailure(std::uint8_t address, const Exception& failure) noexcept {
    const bool silent = dynamic_cast<const FTDIException*>(&failure) != nullptr &&
                        failure.code == tlink::stepCode(tlink::FtdiStep::kRead) &&
                        nothingReadSinceWrite();
    if (!silent || heard.test(address)) {
        recoverLine();
        return;
    }
    // A debt to another address is settled by this silence: a read timeout without a byte is
    // as long as a late answer may wait to start, and a frame that started before it would have
    // broken it.
    quietOwed = true;
    quietOwedTo = address;
    traffic.countLineTime(std::chrono::steady_clock::now() - exchangeStarted);
}

void COrvexModbus::payOwedQuiet(std::uint8_t address) noexcept {
    if (quietOwed && quietOwedTo == address) {
        exchangeStarted = std::chrono::steady_clock::now();
        recoverLine();
    }
}

void COrvexModbus::refuseAnswer(std::uint8_t address, tlink::ModbusStep step) {
    const ModbusException refusal(step);
    traffic.countFailure(address, refusal);
    recoverLine();
    throw refusal;
}

std::uint8_t COrvexModbus::readRegisters(tlink::ModbusFunction function, int address,
                                         std::uint16_t firstRegister, std::uint16_t* values,
                                         unsigned& count) {
    checkRegisterCount(count);
    const auto slave = static_cast<std::uint8_t>(address);
    const std::uint8_t pdu[] = {
        tlink::functionByte(function), static_cast<std::uint8_t>(firstRegister >> 8),
        static_cast<std::uint8_t>(firstRegister & 0xFF), static_cast<std::uint8_t>(count >> 8),
        static_cast<std::uint8_t>(count & 0xFF)};
    std::uint8_t frame[kFrameSize];
    // The slave whose late frame took the first exchange, when it is known.
    int lostTo = -1;
    for (bool again = true;; again = false) {
        sendRequest(slave, pdu);
        try {
            if (const std::uint8_t result = exchangeAnswer(slave, function, frame)) {
                return result;
            }
            // An answer with more or fewer registers than asked for is not the answer to this
            // request (a stale frame, or one bent on the line); taking it would publish
            // registers from elsewhere, or leave the caller's buffer part filled.
            if (frame[2] != 2 * count) {
                refuseAnswer(slave, tlink::ModbusStep::kRegisterCountMismatch);
            }
            break;
        } catch (const ModbusException& failure) {
            if (!again || !askAgainAfter(failure)) {
                throw;
            }
            if (const auto* foreign = dynamic_cast<const ForeignAnswerException*>(&failure)) {
                lostTo = foreign->answeredBy;
            }
        } catch (const FTDIDriverException&) {
            throw;
        } catch (const FTDIException& failure) {
            if (!again || !timedOutBehindAnother(slave, failure)) {
                throw;
            }
            lostTo = quietLineFirstByte();
        }
    }
    if (lostTo > 0) {
        lostExchangeTo[slave] = static_cast<std::uint8_t>(lostTo);
    }
    const std::uint8_t* data = frame + 3;
    for (unsigned i = 0; i < count; ++i) {
        values[i] = static_cast<std::uint16_t>((data[2 * i] << 8) | data[2 * i + 1]);
    }
    traffic.countGoodAnswer(slave);
    return 0;
}

std::uint8_t COrvexModbus::readHoldingRegisters(int address, std::uint16_t firstRegister,
                                                std::uint16_t* values, unsigned& count) {
    return readRegisters(tlink::ModbusFunction::kReadHoldingRegisters, address, firstRegister,
                         values, count);
}

std::uint8_t COrvexModbus::readInputRegisters(int address, std::uint16_t firstRegister,
                                              std::uint16_t* values, unsigned& count) {
    return readRegisters(tlink::ModbusFunction::kReadInputRegisters, address, firstRegister, values,
                         count);
}

std::uint8_t COrvexModbus::writeSingleRegister(int address, std::uint16_t reg,
                                               std::uint16_t value) {
    const auto slave = static_cast<std::uint8_t>(address);
    const std::uint8_t pdu[] = {
        tlink::functionByte(tlink::ModbusFunction::kWriteSingleRegister),
        static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg & 0xFF),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
    sendRequest(slave, pdu);
    std::uint8_t frame[kFrameSize];
    if (const std::uint8_t result =
            exchangeAnswer(slave, tlink::ModbusFunction::kWriteSingleRegister, frame)) {
        return result;
    }
    if (std::memcmp(frame + 1, pdu, sizeof pdu) != 0) {
        refuseAnswer(slave, tlink::ModbusStep::kWriteNotEchoed);
    }
    traffic.countGoodAnswer(slave);
    return 0;
}

std::uint8_t COrvexModbus::writeMultipleRegisters(int address, std::uint16_t firstRegister,
                                                  const std::uint8_t* data, unsigned& count) {
    checkRegisterCount(count);
    const auto slave = static_cast<std::uint8_t>(address);
    const std::uint8_t pdu[kMultipleWriteHeader] = {
        tlink::functionByte(tlink::ModbusFunction::kWriteMultipleRegisters),
        static_cast<std::uint8_t>(firstRegister >> 8),
        static_cast<std::uint8_t>(firstRegister & 0xFF),
        static_cast<std::uint8_t>(count >> 8),
        static_cast<std::uint8_t>(count & 0xFF),
        static_cast<std::uint8_t>(2 * count)};
    sendRequest(slave, pdu, data);
    std::uint8_t frame[kFrameSize];
    if (const std::uint8_t result =
            exchangeAnswer(slave, tlink::ModbusFunction::kWriteMultipleRegisters, frame)) {
        return result;
    }
    // The quantity the slave reports; its echo of the first register is not compared.
    count = static_cast<unsigned>((frame[4] << 8) | frame[5]);
    traffic.countGoodAnswer(slave);
    return 0;
}

std::uint8_t COrvexModbus::readCoils(int, std::uint16_t, std::uint8_t*, unsigned&) {
    throw ModbusException(tlink::ModbusStep::kUnsupported);
}

std::uint8_t COrvexModbus::readDiscreteInputs(int, std::uint16_t, std::uint8_t*, unsigned&) {
    throw ModbusException(tlink::ModbusStep::kUnsupported);
}

std::uint8_t COrvexModbus::writeSingleCoil(int, std::uint16_t, bool) {
    throw ModbusException(tlink::ModbusStep::kUnsupported);
}

std::uint8_t COrvexModbus::writeMultipleCoils(int, std::uint16_t, const std::uint8_t*, unsigned&) {
    throw ModbusException(tlink::ModbusStep::kUnsupported);
}
