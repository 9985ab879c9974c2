// The traffic counters of one serial bus, per slave address, for the diagnostics: the Modbus
// master counts requests, answers and failed exchanges, the remote device access its busy
// retries, a channel its failed updates, the USB device object its address passes. Owned by the
// bus's Modbus master. Writers hold the owning USB device's link lock; the diagnostics
// publishers read at any time without it (each counter is an atomic of its own, so a read may
// see one exchange half counted, never a torn number).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "src/link/exceptions.h"

namespace tlink {

class BusCounters {
  public:
    // Exception codes counted one by one (1 to 11, the ones Modbus defines); any other code
    // counts in slot 0.
    static constexpr unsigned kExceptionCodes = 12;

    // What the counters say, for one slave address or for the whole bus.
    struct Counts {
        std::uint64_t requestsSent = 0;
        std::uint64_t goodAnswers = 0;
        std::uint64_t readTimeouts = 0;  // no answer, or part of one, within the read timeout
        std::uint64_t crcErrors = 0;
        // Answers thrown away as no answer to their request: an impossible function or
        // length, another slave's address, another function, another register count, an
        // unechoed write.
        std::uint64_t framesDiscarded = 0;
        std::uint64_t exceptionAnswers[kExceptionCodes] = {};  // by code, as above
        std::uint64_t busyRetries = 0;
        std::uint64_t failedChannelUpdates = 0;
        // Of the counts above, what the pass over the bus addresses sent to addresses where no
        // device is, and the read timeouts there: silence at an empty address is no failure.
        std::uint64_t emptyAddressScans = 0;
        std::uint64_t emptyAddressTimeouts = 0;
        // Failures kept as the last error that were something besides a read timeout: lets
        // the pass over the bus addresses tell a probe that met only silence.
        std::uint64_t errorsBesideTimeouts = 0;
        std::uint64_t lastGoodAnswer = 0;  // FILETIME ticks; 0: none yet
        std::uint64_t lastErrorAt = 0;     // FILETIME ticks; 0: none yet
        const char* lastError = "";        // the failing step in words

        std::uint64_t allExceptionAnswers() const;
    };

    // By the Modbus master.
    void countRequest(std::uint8_t address);
    // Time the line spent on one exchange: from the request until the answer was taken or,
    // after a failure, the line was quiet again.
    void countLineTime(std::chrono::steady_clock::duration spent);
    void countGoodAnswer(std::uint8_t address);
    void countExceptionAnswer(std::uint8_t address, std::uint8_t code);
    // A failed exchange: classified by its step, and kept as the last error. A foreign answer
    // is counted at the address of the slave that sent it.
    void countFailure(std::uint8_t address, const Exception& failure);
    // By the remote device access and the channels.
    void countBusyRetry(std::uint8_t address);
    // A channel update that failed; `failure` is null when it was not the device layer's.
    void countFailedUpdate(std::uint8_t address, const Exception* failure);

    // By the USB device object: how long its last pass over the bus addresses took.
    void setLastPass(double seconds);
    // By the USB device object: the probe of `address`, which has no device, found nothing
    // there. The requests and read timeouts counted at the address since `before` (its counts
    // as the probe began) were that probe's; they stay in those counts and are counted again
    // as an empty address's. A probe that met only silence leaves no last error, neither of
    // the address nor of the bus: those go back to what they were before it.
    void countEmptyAddressScan(std::uint8_t address, const Counts& before);

    Counts of(std::uint8_t address) const;
    Counts total() const;
    // Seconds the line has spent on exchanges so far.
    double lineTime() const {
        return 1e-9 * double(lineNanoseconds_.load(std::memory_order_relaxed));
    }
    double lastPass() const { return lastPass_.load(std::memory_order_relaxed); }

  private:
    using Counter = std::atomic<std::uint64_t>;
    struct Slot {
        Counter requestsSent{0}, goodAnswers{0}, readTimeouts{0}, crcErrors{0}, framesDiscarded{0},
            busyRetries{0}, failedChannelUpdates{0}, emptyAddressScans{0}, emptyAddressTimeouts{0},
            errorsBesideTimeouts{0};
        std::array<Counter, kExceptionCodes> exceptionAnswers{};
        std::atomic<std::uint64_t> lastGoodAnswer{0};
    };
    struct LastError {
        std::uint64_t at = 0;
        const char* text = "";
    };
    // Addresses 0 to 63, the ones a bus of this system uses; any other counts in slot 0.
    static constexpr unsigned kSlots = 64;

    Slot& slot(std::uint8_t address) { return slots_[address < kSlots ? address : 0]; }
    const Slot& slot(std::uint8_t address) const { return slots_[address < kSlots ? address : 0]; }
    void noteError(std::uint8_t address, const char* text);
    static void add(Counts& sum, const Slot& slot);

    std::array<Slot, kSlots> slots_;
    Counter lineNanoseconds_{0};
    std::atomic<double> lastPass_{0};
    // The last error of every slot and of the bus, text and time together.
    mutable std::mutex errorLock_;
    std::array<LastError, kSlots> errors_;
    LastError busError_;
};

}  // namespace tlink
