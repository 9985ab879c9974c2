#include "src/remote/channel.h"

#include <cstring>
#include <mutex>

#include "src/link/exception_texts.h"
#include "src/link/exceptions.h"
#include "src/remote/freshness_watch.h"
#include "src/remote/record_fields.h"

namespace ftdi {

namespace {

using Record = std::uint16_t[Channel::kRecordBytes / 2];

// "value" is an analog value: its range is "min_level" to "max_level", its unit "measure".
constexpr server::AnalogLeaves kAnalogValue{u"value", u"min_level", u"max_level", u"measure"};

}  // namespace

Channel::Channel(const std::u16string& nodePath, tlink::LineLock* linkMutex, ZRemoteDev* device,
                 std::uint16_t recordAddress)
    : linkMutex(linkMutex), device(device), recordAddress(recordAddress) {
    readName(nodePath);
    freshness::enter(this);
}

Channel::~Channel() {
    freshness::leave(this);
}

void Channel::readName(const std::u16string& nodePath) {
    {
        Record record = {};
        std::lock_guard<tlink::LineLock> lock(*linkMutex);
        device->readRecord(recordAddress, record, kRecordBytes);
        nameOnDevice = rawTextAt(record, kNameAt, kNameBytes);
        name = ansiTextAt(record, kNameAt, kNameBytes);
    }
    path.setPath(nodePath + u'.' + name);
    server::addBranchIfAbsent(path.getPath());
    path.setLeafValue(u"name", win::OwnedVariant(name));
}

void Channel::readOwnRecord(Record& record) {
    device->readRecord(recordAddress, record, kRecordBytes);
    const std::string first = rawTextAt(record, kNameAt, kNameBytes);
    if (first == nameOnDevice) {
        return;
    }
    std::memset(record, 0, sizeof record);
    device->readRecord(recordAddress, record, kRecordBytes);
    const std::string second = rawTextAt(record, kNameAt, kNameBytes);
    if (second != nameOnDevice && second != first) {
        throw ZRemoteDevException(tlink::RemoteStep::kOtherRecord);
    }
    nameOnDevice = second;
}

void Channel::publish(const Record& record, const FILETIME& readAt) {
    using win::OwnedVariant;
    // One batch with the record's time: a reader never sees half of one record and half of
    // the next.
    server::LeafWrite leaves[] = {
        {u"name", OwnedVariant(ansiTextAt(record, kNameAt, kNameBytes))},
        {u"measure", OwnedVariant(ansiTextAt(record, kMeasureAt, kMeasureBytes))},
        {u"freq", OwnedVariant(floatAt(record, kFreqAt))},
        {u"reference", OwnedVariant(floatAt(record, kReferenceAt))},
        {u"resolution", OwnedVariant(floatAt(record, kResolutionAt))},
        {u"sense", OwnedVariant(floatAt(record, kSenseAt))},
        {u"min_level", OwnedVariant(floatAt(record, kMinLevelAt))},
        {u"max_level", OwnedVariant(floatAt(record, kMaxLevelAt))},
        {u"value", OwnedVariant(floatAt(record, kValueAt))},
    };
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(shownGuard);
    path.setLeafValues(leaves, readAt, &kAnalogValue);
    shown = Shown::Good;
    goodAt = now;
}

void Channel::mark(WORD quality) noexcept {
    try {
        server::setBranchQuality(quality, path.getPath());
        shown = quality == kQualityLastUsable ? Shown::Uncertain : Shown::Bad;
    } catch (...) {
        // Only copying the path can fail here; the leaves then keep their quality.
    }
}

void Channel::markFailed() noexcept {
    std::lock_guard<std::mutex> lock(shownGuard);
    if (shown != Shown::Bad) {
        mark(kQualityCommFailure);
    }
}

void Channel::markIfOverdue(std::chrono::steady_clock::time_point now) noexcept {
    std::lock_guard<std::mutex> lock(shownGuard);
    if (shown == Shown::Good && now - goodAt > freshFor) {
        mark(kQualityLastUsable);
    }
}

void Channel::setFreshFor(std::chrono::steady_clock::duration limit) {
    std::lock_guard<std::mutex> lock(shownGuard);
    freshFor = limit;
}

std::chrono::steady_clock::time_point Channel::lastGoodAt() const {
    std::lock_guard<std::mutex> lock(shownGuard);
    return goodAt;
}

void Channel::countFailure(const Exception* failure) noexcept {
    try {
        if (tlink::BusCounters* counters = device->master->counters()) {
            counters->countFailedUpdate(device->address, failure);
        }
    } catch (...) {
        // Only the last error's lock can fail; the count is lost, the update goes on.
    }
}

void Channel::noteFailure() {
    lastCause = tlink::describeCaught();
    ++failures;
    try {
        throw;
    } catch (const FTDIDriverException&) {
        latest = Failure::Link;
    } catch (const LateAnswerException&) {
        latest = Failure::Late;
    } catch (const FTDIException& e) {
        // A read that timed out is the device's silence; a write that fell short the link's.
        latest =
            e.code == tlink::stepCode(tlink::FtdiStep::kRead) ? Failure::Silent : Failure::Link;
    } catch (const ModbusException& e) {
        latest = e.code == tlink::stepCode(tlink::ModbusStep::kBadCrc) ? Failure::Garbled
                                                                       : Failure::Other;
    } catch (const ZRemoteDevException& e) {
        latest =
            e.code == tlink::stepCode(tlink::RemoteStep::kBusy) ? Failure::Busy : Failure::Other;
    } catch (...) {
        latest = Failure::Other;
    }
}

void Channel::update() {
    lostTo = -1;
    try {
        Record record = {};
        FILETIME readAt;
        {
            std::lock_guard<tlink::LineLock> lock(*linkMutex);
            readOwnRecord(record);
            GetSystemTimeAsFileTime(&readAt);
            lostTo = device->master->takeLostExchange(device->address);
        }
        // Published with the line given up: a reader of the address space never waits on a
        // line's traffic, and the next exchange on the line never waits on the address space.
        publish(record, readAt);
        failures = 0;
        latest = Failure::None;
        return;
    } catch (const ForeignAnswerException&) {
        // Absorbed too, but no failure of this device: another slave's late answer took the
        // exchange, and the values stay as fresh as they were.
        lastCause = tlink::describeCaught();
        latest = Failure::Foreign;
        return;
    } catch (const Exception& failure) {
        // Every failure of an update is absorbed here; the next pass tries again.
        countFailure(&failure);
        noteFailure();
    } catch (...) {
        // Absorbed as above.
        countFailure(nullptr);
        noteFailure();
    }
    // Until then the leaves say that their values are stale.
    markFailed();
}

}  // namespace ftdi
