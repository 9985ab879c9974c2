// A scripted Modbus master for tests above the link: holds the holding-register maps of the
// remote devices on one bus, keyed by slave address, answers readHoldingRegisters from them
// and records every request. Devices can answer busy, answer an exception code, or stay
// silent (FTDIException 57, as the link reports a device that does not answer); an address
// with no device is silent. Safe to use from a worker thread while the test thread lays out
// registers or waits for traffic: one mutex guards everything. A read hook lets a test act on
// the reading thread before a request is answered (hold a worker mid-pass, see it interrupted).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "src/link/exceptions.h"
#include "src/link/modbus_master.h"
#include "src/remote/remote_dev.h"

// The fields of a channel record (type 208) as a device stores them.
struct ChannelRecordFields {
    float value = 0;
    float freq = 0;
    std::string measure;  // up to 8 bytes
    std::string name;     // up to 32 bytes
    float minLevel = 0;
    float maxLevel = 0;
    float reference = 0;
    float sense = 0;
    float resolution = 0;
    std::uint32_t size = 76;  // the record's size field
    std::uint32_t secondWord = 0;
};

class RegisterMapMaster : public IOrvexModbus {
  public:
    struct Request {
        std::uint8_t address;
        std::uint16_t firstRegister;
        unsigned count;

        friend bool operator==(const Request& a, const Request& b) {
            return a.address == b.address && a.firstRegister == b.firstRegister &&
                   a.count == b.count;
        }
        friend std::ostream& operator<<(std::ostream& out, const Request& r) {
            return out << "{slave " << int(r.address) << ", from " << r.firstRegister << ", count "
                       << r.count << "}";
        }
    };

    // What a device does besides answering from its registers.
    struct Behaviour {
        unsigned busyAnswers = 0;        // answer 06 this many times first
        std::uint8_t exceptionCode = 0;  // then answer this exception code (0: answer)
        bool silent = false;             // never answer
    };

    // Device registers; the device is created on first use with all registers 0.
    void setRegister(std::uint8_t address, std::uint32_t reg, std::uint16_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        registersOf(address)[reg & 0xFFFF] = value;
    }
    std::uint16_t registerAt(std::uint8_t address, std::uint32_t reg) {
        std::lock_guard<std::mutex> lock(mutex_);
        return registersOf(address)[reg & 0xFFFF];
    }
    // A 32-bit quantity, low-order half in the lower-numbered register.
    void setWord32(std::uint8_t address, std::uint32_t reg, std::uint32_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        putWord32(registersOf(address), reg, value);
    }
    void setFloat(std::uint8_t address, std::uint32_t reg, float value) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        setWord32(address, reg, bits);
    }
    // Text of `bytes` bytes (padded with zeros, cut if longer), two characters per register,
    // the first in the register's low-order byte.
    void setText(std::uint8_t address, std::uint32_t reg, const std::string& text,
                 std::size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        putText(registersOf(address), reg, text, bytes);
    }

    // A record header: descriptor (size, type) then the second word. Returns the register
    // where the next record begins.
    std::uint32_t putHeader(std::uint8_t address, std::uint32_t first, std::uint32_t size,
                            std::uint32_t type, std::uint32_t secondWord = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& regs = registersOf(address);
        putWord32(regs, first, (size & 0xFFF) | ((type & 0x3FF) << 12));
        putWord32(regs, first + 2, secondWord);
        return first + size / 2;
    }
    // An identity record: type code at byte 8, 64-bit serial at byte 12.
    std::uint32_t putIdentityRecord(std::uint8_t address, std::uint32_t first,
                                    std::uint32_t typeCode, std::uint64_t serial,
                                    std::uint32_t size = 32) {
        const std::uint32_t next = putHeader(address, first, size, kIdentityRecordType);
        setWord32(address, first + 4, typeCode);
        setWord32(address, first + 6, static_cast<std::uint32_t>(serial));
        setWord32(address, first + 8, static_cast<std::uint32_t>(serial >> 32));
        return next;
    }
    std::uint32_t putChannelRecord(std::uint8_t address, std::uint32_t first,
                                   const ChannelRecordFields& f) {
        const std::uint32_t next =
            putHeader(address, first, f.size, kChannelRecordType, f.secondWord);
        setFloat(address, first + 4, f.value);
        setFloat(address, first + 6, f.freq);
        setText(address, first + 8, f.measure, 8);
        setText(address, first + 12, f.name, 32);
        setFloat(address, first + 28, f.minLevel);
        setFloat(address, first + 30, f.maxLevel);
        setFloat(address, first + 32, f.reference);
        setFloat(address, first + 34, f.sense);
        setFloat(address, first + 36, f.resolution);
        return next;
    }
    // The chain ends at a descriptor of size 0.
    void endChain(std::uint8_t address, std::uint32_t first) { putHeader(address, first, 0, 0); }

    void setBehaviour(std::uint8_t address, const Behaviour& behaviour) {
        std::lock_guard<std::mutex> lock(mutex_);
        registersOf(address);
        behaviours_[address] = behaviour;
    }
    // Takes a device off the bus: its address falls silent.
    void removeDevice(std::uint8_t address) {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.erase(address);
        behaviours_.erase(address);
    }

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::size_t requestCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }
    void clearRequests() {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }
    // Waits until at least `count` requests were made; false on timeout.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    }

    // With counting on, the master keeps the bus's counters and counts the answers it gives,
    // as the real master does; off (the default) it keeps none.
    void countAnswers(bool on) { counting_ = on; }
    tlink::BusCounters* counters() override { return counting_ ? &traffic_ : nullptr; }

    // The next take for `address` reports an exchange lost to `slave`'s late frame and made
    // good by asking again, as the real master does; any thread.
    void loseExchange(std::uint8_t address, std::uint8_t slave) {
        std::lock_guard<std::mutex> lock(mutex_);
        lostTo_[address] = slave;
    }
    int takeLostExchange(std::uint8_t address) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = lostTo_.find(address);
        if (found == lostTo_.end()) {
            return -1;
        }
        const int slave = found->second;
        lostTo_.erase(found);
        return slave;
    }

    // Called with each request, on the reading thread, after it is logged and before it is
    // answered, without the master's lock held (so it may wait, or lay out registers).
    void setReadHook(std::function<void(const Request&)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

    std::uint8_t readHoldingRegisters(int address, std::uint16_t firstRegister,
                                      std::uint16_t* values, unsigned& count) override {
        if (count == 0 || count > COrvexModbus::kMaxRegisters) {
            throw ModbusException(9);  // the real master refuses before any traffic
        }
        const auto slave = static_cast<std::uint8_t>(address);
        std::function<void(const Request&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back({slave, firstRegister, count});
            changed_.notify_all();
            hook = hook_;
        }
        if (hook) {
            hook({slave, firstRegister, count});
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const auto device = devices_.find(slave);
        Behaviour& behaviour = behaviours_[slave];
        if (device == devices_.end() || behaviour.silent) {
            throw FTDIException(57);
        }
        if (behaviour.busyAnswers > 0) {
            --behaviour.busyAnswers;
            return 6;
        }
        if (behaviour.exceptionCode != 0) {
            return behaviour.exceptionCode;
        }
        if (firstRegister + count > device->second.size()) {
            return 2;  // illegal data address
        }
        std::memcpy(values, device->second.data() + firstRegister, count * sizeof *values);
        if (counting_) {
            traffic_.countGoodAnswer(slave);
        }
        return 0;
    }

    // The system never writes to a device nor reads anything but holding registers.
    std::uint8_t readCoils(int, std::uint16_t, std::uint8_t*, unsigned&) override {
        throw ModbusException(0);
    }
    std::uint8_t readDiscreteInputs(int, std::uint16_t, std::uint8_t*, unsigned&) override {
        throw ModbusException(0);
    }
    std::uint8_t readInputRegisters(int, std::uint16_t, std::uint16_t*, unsigned&) override {
        throw ModbusException(0);
    }
    std::uint8_t writeSingleCoil(int, std::uint16_t, bool) override { throw ModbusException(0); }
    std::uint8_t writeSingleRegister(int, std::uint16_t, std::uint16_t) override {
        throw ModbusException(0);
    }
    std::uint8_t writeMultipleCoils(int, std::uint16_t, const std::uint8_t*, unsigned&) override {
        throw ModbusException(0);
    }
    std::uint8_t writeMultipleRegisters(int, std::uint16_t, const std::uint8_t*,
                                        unsigned&) override {
        throw ModbusException(0);
    }

  private:
    using Registers = std::vector<std::uint16_t>;

    Registers& registersOf(std::uint8_t address) {
        Registers& regs = devices_[address];
        regs.resize(0x10000);
        return regs;
    }
    static void putWord32(Registers& regs, std::uint32_t reg, std::uint32_t value) {
        regs[reg & 0xFFFF] = static_cast<std::uint16_t>(value & 0xFFFF);
        regs[(reg + 1) & 0xFFFF] = static_cast<std::uint16_t>(value >> 16);
    }
    static void putText(Registers& regs, std::uint32_t reg, const std::string& text,
                        std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; i += 2) {
            const auto at = [&](std::size_t k) -> std::uint8_t {
                return k < text.size() ? static_cast<std::uint8_t>(text[k]) : 0;
            };
            regs[(reg + i / 2) & 0xFFFF] = static_cast<std::uint16_t>(at(i) | (at(i + 1) << 8));
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint8_t, Registers> devices_;
    std::map<std::uint8_t, Behaviour> behaviours_;
    std::map<std::uint8_t, int> lostTo_;
    std::atomic<bool> counting_{false};
    tlink::BusCounters traffic_;
    std::vector<Request> requests_;
    std::function<void(const Request&)> hook_;
};
