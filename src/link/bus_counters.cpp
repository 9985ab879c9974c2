#include "src/link/bus_counters.h"

#include "platform/win/win_types.h"
#include "src/link/exception_texts.h"

namespace tlink {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

ULONGLONG nowTicks() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return fileTimeTicks(now);
}

void bump(std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, kRelaxed);
}

constexpr const char* kSentWhileAnotherAsked =
    "an answer that arrived while another slave was asked (Modbus 4)";

// Failed exchanges by the step that failed.
enum class FailureKind { Timeout, Crc, Discarded, Other };

FailureKind kindOf(const Exception& failure) {
    if (dynamic_cast<const FTDIException*>(&failure) != nullptr) {
        return failure.code == stepCode(FtdiStep::kRead) ? FailureKind::Timeout
                                                         : FailureKind::Other;
    }
    if (dynamic_cast<const ModbusException*>(&failure) != nullptr) {
        switch (static_cast<ModbusStep>(failure.code)) {
            case ModbusStep::kBadCrc:
                return FailureKind::Crc;
            case ModbusStep::kImpossibleAnswer:
            case ModbusStep::kForeignAnswer:
            case ModbusStep::kOtherFunction:
            case ModbusStep::kWriteNotEchoed:
            case ModbusStep::kRegisterCountMismatch:
                return FailureKind::Discarded;
            default:
                break;
        }
    }
    return FailureKind::Other;
}

}  // namespace

std::uint64_t BusCounters::Counts::allExceptionAnswers() const {
    std::uint64_t sum = 0;
    for (std::uint64_t n : exceptionAnswers) {
        sum += n;
    }
    return sum;
}

void BusCounters::countRequest(std::uint8_t address) {
    bump(slot(address).requestsSent);
}

void BusCounters::countLineTime(std::chrono::steady_clock::duration spent) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
    lineNanoseconds_.fetch_add(static_cast<std::uint64_t>(ns > 0 ? ns : 0), kRelaxed);
}

void BusCounters::countGoodAnswer(std::uint8_t address) {
    Slot& s = slot(address);
    bump(s.goodAnswers);
    s.lastGoodAnswer.store(nowTicks(), kRelaxed);
}

void BusCounters::countExceptionAnswer(std::uint8_t address, std::uint8_t code) {
    bump(slot(address).exceptionAnswers[code < kExceptionCodes ? code : 0]);
}

void BusCounters::countFailure(std::uint8_t address, const Exception& failure) {
    Slot& s = slot(address);
    const FailureKind kind = kindOf(failure);
    switch (kind) {
        case FailureKind::Timeout:
            bump(s.readTimeouts);
            break;
        case FailureKind::Crc:
            bump(s.crcErrors);
            break;
        case FailureKind::Discarded:
            bump(s.framesDiscarded);
            break;
        case FailureKind::Other:
            break;
    }
    if (kind != FailureKind::Timeout) {
        bump(s.errorsBesideTimeouts);
    }
    // A foreign answer is counted for the slave that sent it, whose own step it was not.
    noteError(address, dynamic_cast<const ForeignAnswerException*>(&failure) != nullptr
                           ? kSentWhileAnotherAsked
                           : describeStep(failure));
}

void BusCounters::countBusyRetry(std::uint8_t address) {
    bump(slot(address).busyRetries);
}

void BusCounters::countFailedUpdate(std::uint8_t address, const Exception* failure) {
    Slot& s = slot(address);
    bump(s.failedChannelUpdates);
    bump(s.errorsBesideTimeouts);
    noteError(address, failure != nullptr
                           ? describeStep(*failure)
                           : "a channel update that failed outside the device layer");
}

void BusCounters::setLastPass(double seconds) {
    lastPass_.store(seconds, kRelaxed);
}

void BusCounters::countEmptyAddressScan(std::uint8_t address, const Counts& before) {
    Slot& s = slot(address);
    const std::uint64_t requests = s.requestsSent.load(kRelaxed);
    const std::uint64_t timeouts = s.readTimeouts.load(kRelaxed);
    s.emptyAddressScans.fetch_add(
        requests > before.requestsSent ? requests - before.requestsSent : 0, kRelaxed);
    s.emptyAddressTimeouts.fetch_add(
        timeouts > before.readTimeouts ? timeouts - before.readTimeouts : 0, kRelaxed);
    if (s.errorsBesideTimeouts.load(kRelaxed) != before.errorsBesideTimeouts) {
        return;  // the probe met more than silence: that stays the last error
    }
    std::lock_guard<std::mutex> lock(errorLock_);
    LastError& error = errors_[address < kSlots ? address : 0];
    if (error.at == before.lastErrorAt && error.text == before.lastError) {
        return;
    }
    error = LastError{before.lastErrorAt, before.lastError};
    // The bus's last error is again the latest one kept at any address.
    busError_ = LastError{};
    for (const LastError& kept : errors_) {
        if (kept.at > busError_.at) {
            busError_ = kept;
        }
    }
}

void BusCounters::noteError(std::uint8_t address, const char* text) {
    const LastError error{nowTicks(), text};
    std::lock_guard<std::mutex> lock(errorLock_);
    errors_[address < kSlots ? address : 0] = error;
    busError_ = error;
}

void BusCounters::add(Counts& sum, const Slot& s) {
    sum.requestsSent += s.requestsSent.load(kRelaxed);
    sum.goodAnswers += s.goodAnswers.load(kRelaxed);
    sum.readTimeouts += s.readTimeouts.load(kRelaxed);
    sum.crcErrors += s.crcErrors.load(kRelaxed);
    sum.framesDiscarded += s.framesDiscarded.load(kRelaxed);
    sum.busyRetries += s.busyRetries.load(kRelaxed);
    sum.failedChannelUpdates += s.failedChannelUpdates.load(kRelaxed);
    sum.emptyAddressScans += s.emptyAddressScans.load(kRelaxed);
    sum.emptyAddressTimeouts += s.emptyAddressTimeouts.load(kRelaxed);
    sum.errorsBesideTimeouts += s.errorsBesideTimeouts.load(kRelaxed);
    for (unsigned code = 0; code < kExceptionCodes; ++code) {
        sum.exceptionAnswers[code] += s.exceptionAnswers[code].load(kRelaxed);
    }
    const ULONGLONG good = s.lastGoodAnswer.load(kRelaxed);
    if (good > sum.lastGoodAnswer) {
        sum.lastGoodAnswer = good;
    }
}

BusCounters::Counts BusCounters::of(std::uint8_t address) const {
    Counts counts;
    add(counts, slot(address));
    std::lock_guard<std::mutex> lock(errorLock_);
    const LastError& error = errors_[address < kSlots ? address : 0];
    counts.lastErrorAt = error.at;
    counts.lastError = error.text;
    return counts;
}

BusCounters::Counts BusCounters::total() const {
    Counts counts;
    for (const Slot& s : slots_) {
        add(counts, s);
    }
    std::lock_guard<std::mutex> lock(errorLock_);
    counts.lastErrorAt = busError_.at;
    counts.lastError = busError_.text;
    return counts;
}

}  // namespace tlink
