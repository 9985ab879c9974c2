// The Modbus RTU master of one serial bus: frames requests, reads and checks responses and
// offers register operations by slave address over an abstract byte transport that a
// subclass supplies (the FTDI link). It holds no state but its traffic counters and takes no
// lock: its callers serialise every operation on one transport with the link lock of the
// owning USB device.
#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "src/link/bus_counters.h"
#include "src/link/exceptions.h"

namespace tlink {

// The function codes of the requests the master frames, and the maker's own, whose answers
// its reader can size.
enum class ModbusFunction : std::uint8_t {
    kReadHoldingRegisters = 3,
    kReadInputRegisters = 4,
    kWriteSingleRegister = 6,
    kWriteMultipleRegisters = 16,
    kMaker = 100,
};

constexpr std::uint8_t functionByte(ModbusFunction function) {
    return static_cast<std::uint8_t>(function);
}

}  // namespace tlink

// Register operations by slave address. Each returns 0 for a normal response or the Modbus
// exception code of an exception response (never 0); every other failure is thrown as a
// ModbusException, and transport failures pass through as the transport's own exceptions.
class IOrvexModbus {
  public:
    virtual std::uint8_t readCoils(int address, std::uint16_t firstCoil, std::uint8_t* bits,
                                   unsigned& count) = 0;
    virtual std::uint8_t readDiscreteInputs(int address, std::uint16_t firstInput,
                                            std::uint8_t* bits, unsigned& count) = 0;
    virtual std::uint8_t readHoldingRegisters(int address, std::uint16_t firstRegister,
                                              std::uint16_t* values, unsigned& count) = 0;
    virtual std::uint8_t readInputRegisters(int address, std::uint16_t firstRegister,
                                            std::uint16_t* values, unsigned& count) = 0;
    virtual std::uint8_t writeSingleCoil(int address, std::uint16_t coil, bool on) = 0;
    virtual std::uint8_t writeSingleRegister(int address, std::uint16_t reg,
                                             std::uint16_t value) = 0;
    virtual std::uint8_t writeMultipleCoils(int address, std::uint16_t firstCoil,
                                            const std::uint8_t* bits, unsigned& count) = 0;
    virtual std::uint8_t writeMultipleRegisters(int address, std::uint16_t firstRegister,
                                                const std::uint8_t* data, unsigned& count) = 0;
    // The bus's traffic counters, for the diagnostics; null for a master that keeps none.
    virtual tlink::BusCounters* counters() { return nullptr; }
    // The slave whose late frame took an exchange of a read of `address` that was then asked
    // again and answered, since the last call for `address`; -1 when none (or for a master
    // that does not ask again). The caller holds the line as for an operation.
    virtual int takeLostExchange(std::uint8_t /*address*/) { return -1; }
    virtual ~IOrvexModbus() = default;
};

// The master over a byte transport. `read` and `write` either move exactly `count` bytes or
// throw; the master calls `write` once per request and `read` twice per response.
//
// A failed exchange (no answer in time, a wrong CRC, an impossible length or function, an
// answer from another address or with another register count) leaves the line in an unknown
// state: a slow slave's answer may still be on its way, or the rest of a frame whose length
// was misread. So after one the master lets the line go quiet and empties it before the
// failure reaches the caller, and every request starts on an empty receive side; a late or
// garbled answer that comes within that wait is never taken for the answer to a later request.
// One later still lands on a later exchange and, with the same slave and as many registers,
// passes every check the master can make: an RTU frame carries nothing that ties it to its
// request, so a reader of look-alike blocks checks what the registers say about themselves.
//
// One failure waits for less: a read timeout in which not a byte arrived, at an address from
// which no sound frame has ever come (an empty address, as most of a bus pass finds them).
// Its quiet-line wait is owed to the next request to that same address and taken before it;
// a request to another address cannot take a late answer from there for its own, since the
// address check refuses it, and the first such refusal marks the address as one that speaks.
// A later timeout that brings no byte at all settles the debt: that silence is longer than any
// late answer waits to start.
//
// A read whose exchange brought a frame that was not its answer (another slave's, a garbled or
// misshapen one), or that timed out while another slave's frame held the line (the quiet-line
// wait then drops a frame from another address), is asked once more once the line is quiet: a
// late frame costs the exchange it landed on, not the read. A second such failure is the
// caller's.
//
// A read timeout of a slave that did answer, only too late, is thrown as LateAnswerException:
// its frame came while the line was being let go quiet, or a frame of its own had landed on
// another exchange (or on the quiet-line wait of another) since it last answered in time.
class COrvexModbus : public IOrvexModbus {
  public:
    static constexpr std::size_t kFrameSize = 256;
    // Registers per read or per multiple write, as the protocol bounds them.
    static constexpr unsigned kMaxRegisters = 125;

    std::uint8_t readCoils(int address, std::uint16_t firstCoil, std::uint8_t* bits,
                           unsigned& count) override;
    std::uint8_t readDiscreteInputs(int address, std::uint16_t firstInput, std::uint8_t* bits,
                                    unsigned& count) override;
    std::uint8_t readHoldingRegisters(int address, std::uint16_t firstRegister,
                                      std::uint16_t* values, unsigned& count) override;
    std::uint8_t readInputRegisters(int address, std::uint16_t firstRegister, std::uint16_t* values,
                                    unsigned& count) override;
    std::uint8_t writeSingleCoil(int address, std::uint16_t coil, bool on) override;
    std::uint8_t writeSingleRegister(int address, std::uint16_t reg, std::uint16_t value) override;
    std::uint8_t writeMultipleCoils(int address, std::uint16_t firstCoil, const std::uint8_t* bits,
                                    unsigned& count) override;
    std::uint8_t writeMultipleRegisters(int address, std::uint16_t firstRegister,
                                        const std::uint8_t* data, unsigned& count) override;

    virtual void read(std::uint8_t* buffer, std::uint32_t count) = 0;
    virtual void write(const std::uint8_t* buffer, std::uint32_t count) = 0;
    // Drops whatever has arrived and not been read. Called before every request.
    virtual void discardInput() = 0;
    // Whether no byte at all has been read since the last `write`. A transport that cannot
    // tell says false, and then every read timeout is recovered from at once.
    virtual bool nothingReadSinceWrite() const { return false; }
    // Waits until nothing has arrived for a guard time long enough for a slow slave's late
    // answer to have come and gone, dropping what comes meanwhile, then drops the rest. Called
    // after a failed exchange; bounded even on a line that never goes quiet.
    virtual void awaitQuietLine() = 0;
    // The first byte the last awaitQuietLine dropped, -1 when none came; a transport that
    // cannot tell says -1.
    virtual int quietLineFirstByte() const { return -1; }

    // CRC-16/MODBUS of a byte run; the frame carries it low byte first.
    static std::uint16_t crc16(const std::uint8_t* data, std::size_t length);

    tlink::BusCounters* counters() override { return &traffic; }
    int takeLostExchange(std::uint8_t address) override;

  protected:
    // Frames `pdu` (function code first; for function 16 the six header bytes, with `payload`
    // holding the byte count's worth of data) for `address`, empties the receive side and
    // writes the frame in one piece. Throws ModbusException 1 for a function it cannot frame
    // and 2 for a frame that would not fit; nothing is sent then.
    void sendRequest(std::uint8_t address, const std::uint8_t* pdu,
                     const std::uint8_t* payload = nullptr);
    // Reads one response frame into `frame` (zeroed first): the address at byte 0, the PDU
    // from byte 1. Returns the PDU length. Throws ModbusException 3 for a function or length
    // the reader does not accept and 16 for a CRC mismatch.
    std::size_t receiveResponse(std::uint8_t (&frame)[kFrameSize]);

  private:
    std::uint8_t readRegisters(tlink::ModbusFunction function, int address,
                               std::uint16_t firstRegister, std::uint16_t* values, unsigned& count);
    // Receives the answer to a request of `function` for `address` and runs the checks every
    // operation shares. Returns 0 with the PDU in `frame`, or the exception code. A failure
    // leaves after the line has been recovered.
    std::uint8_t exchangeAnswer(std::uint8_t address, tlink::ModbusFunction function,
                                std::uint8_t (&frame)[kFrameSize]);
    // Whether the read timeout `failure` of the exchange with `address` came while another
    // slave's frame held the line: the line's recovery then dropped a frame from elsewhere.
    bool timedOutBehindAnother(std::uint8_t address, const Exception& failure) const;
    // After the recovered read timeout of an exchange with `address` whose answer was read into
    // `frame`: whether the slave answered after all, too late. Forgets a late frame of its
    // own heard meanwhile elsewhere, which only one timeout is taken to explain.
    bool answeredLate(std::uint8_t address, const std::uint8_t (&frame)[kFrameSize]);
    // Lets the line go quiet and empties it after a failed exchange; settles any owed wait.
    void recoverLine() noexcept;
    // After a failed exchange with `address`: recovers the line at once, or owes the wait to
    // the next request to that address when `failure` is a timeout that brought no byte from
    // an address never heard.
    void afterFailure(std::uint8_t address, const Exception& failure) noexcept;
    // Before a request to `address`: the quiet-line wait owed to it, if any.
    void payOwedQuiet(std::uint8_t address) noexcept;
    // An answer from `address` that came whole but does not fit its request: counts it,
    // recovers, then throws `step`.
    [[noreturn]] void refuseAnswer(std::uint8_t address, tlink::ModbusStep step);

    tlink::BusCounters traffic;
    std::chrono::steady_clock::time_point exchangeStarted;  // of the request under way
    // Addresses from which a frame with a good CRC has come, in answer or not.
    std::bitset<256> heard;
    // Addresses whose frame came in another slave's exchange (as its answer or while the line
    // was let go quiet) since they last answered in time.
    std::bitset<256> heardLate;
    // The address of the exchange under way.
    std::uint8_t asked = 0;
    // Per address, the slave whose late frame cost it an exchange that asking again made
    // good, until taken; 0 when none (no slave answers as 0).
    std::uint8_t lostExchangeTo[256] = {};
    // The address owed a quiet-line wait, if any.
    bool quietOwed = false;
    std::uint8_t quietOwedTo = 0;
    // Whether the line was recovered since the request under way was sent.
    bool recoveredThisExchange = false;
};
