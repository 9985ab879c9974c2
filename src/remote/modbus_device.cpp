#include "src/remote/modbus_device.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/notify.h"
#include "platform/unicode/utf8.h"
#include "src/diagnostics/diagnostics_leaves.h"
#include "src/remote/record_fields.h"

namespace ftdi {

ModbusDevice::ModbusDevice(const std::u16string& ownerPath, tlink::LineLock* linkMutex,
                           IOrvexModbus* master, std::uint8_t address)
    : linkMutex(linkMutex), device(new ZRemoteDev(address, master, linkMutex)), address(address) {
    readIdentity();
    path.setPath(ownerPath + u'.' + modelName + u'_' + serialText);
    diagnostics.setItemPath(path.getPath());
    server::addBranchIfAbsent(path.getPath());
    path.setLeafValue(u"name", win::OwnedVariant(modelName));
    path.setLeafValue(u"serial", win::OwnedVariant(serialText));
    createChannels();
    // Said before the worker can report on the device's first pass.
    tlog::info("Remote device %s found at bus address %u, with %zu %s",
               tlog::outside(unicode::toUtf8(path.getPath())).c_str(), address, channels.size(),
               channels.size() == 1 ? "channel" : "channels");
    worker = boost::thread(boost::bind(&ModbusDevice::run, this));
    service::countRemoteDevice(+1);
}

ModbusDevice::~ModbusDevice() {
    worker.interrupt();
    // join is an interruption point: an interruption of the destroying thread would otherwise
    // leave this destructor as an exception and end the process. It stays pending instead.
    boost::this_thread::disable_interruption keepPending;
    worker.join();
    service::countRemoteDevice(-1);
}

void ModbusDevice::readIdentity() {
    std::lock_guard<tlink::LineLock> lock(*linkMutex);
    std::vector<RecordEntry> records;
    device->listRecords(records);
    for (const RecordEntry& record : records) {
        if (recordType(record.descriptor) != kIdentityRecordType) {
            continue;
        }
        std::uint16_t identity[kIdentityBytes / 2] = {};
        device->readRecord(record.firstRegister, identity, kIdentityBytes);
        // A later identity record overrides an earlier one.
        modelName = ZRemoteDev::typeName(word32At(identity, kTypeCodeAt));
        const std::string serial = std::to_string(word32At(identity, kSerialAt));
        serialText.assign(serial.begin(), serial.end());
    }
}

void ModbusDevice::createChannels() {
    std::vector<RecordEntry> records;
    {
        std::lock_guard<tlink::LineLock> lock(*linkMutex);
        device->listRecords(records);
    }
    // Each channel takes the link lock itself for its name read.
    for (const RecordEntry& record : records) {
        if (recordType(record.descriptor) == kChannelRecordType &&
            channels.count(record.firstRegister) == 0) {
            addChannel(record.firstRegister);
        }
    }
}

void ModbusDevice::addChannel(std::uint16_t recordAddress) {
    boost::shared_ptr<Channel> channel(
        new Channel(path.getPath(), linkMutex, device.get(), recordAddress));
    channels.emplace(recordAddress, channel);
}

void ModbusDevice::run() {
    try {
        for (;;) {
            passStarted = std::chrono::steady_clock::now();
            for (const auto& entry : channels) {
                const auto started = std::chrono::steady_clock::now();
                entry.second->update();
                afterUpdate(*entry.second, started);
            }
            reportPass();
            publishDiagnostics();
            keepFreshnessLimit(passStarted);
            boost::this_thread::sleep(boost::posix_time::milliseconds(kPassPauseMs));
        }
    } catch (const boost::thread_interrupted&) {
        // The destructor's interruption is the only way the worker ends.
    }
}

void ModbusDevice::keepFreshnessLimit(std::chrono::steady_clock::time_point started) {
    const auto pass =
        std::chrono::steady_clock::now() - started + std::chrono::milliseconds(kPassPauseMs);
    if (pass >= quickestPass) {
        return;
    }
    quickestPass = pass;
    for (const auto& entry : channels) {
        entry.second->setFreshFor(kFreshPasses * quickestPass);
    }
}

void ModbusDevice::publishDiagnostics() {
    const tlink::BusCounters* counters = device->master->counters();
    if (counters == nullptr) {
        return;
    }
    try {
        diagnostics::CounterLeaves(counters->of(device->address)).publishTo(diagnostics);
    } catch (const std::exception&) {
        // Absorbed: only memory can fail here; the next pass tries again.
    }
}

namespace {

// A wall-clock moment `ago` before now, as the local time of day.
std::string timeOfDay(std::chrono::steady_clock::duration ago) {
    const std::time_t at = std::chrono::system_clock::to_time_t(
        std::chrono::system_clock::now() -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(ago));
    std::tm local{};
    localtime_r(&at, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

long wholeSeconds(std::chrono::steady_clock::duration span) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// How a device that failed as a whole did, for the line of its return.
const char* failedAsText(Channel::Failure failure) {
    switch (failure) {
        case Channel::Failure::Busy:
            return "answering busy";
        case Channel::Failure::Garbled:
            return "answering garbled";
        default:
            return "not answering";
    }
}

}  // namespace

void ModbusDevice::afterUpdate(const Channel& channel,
                               std::chrono::steady_clock::time_point started) {
    const Channel::Failure failure = channel.latestFailure();
    if (failure == Channel::Failure::Foreign) {
        const std::string name = unicode::toUtf8(path.getPath());
        tlog::event(tlog::Level::Info, name,
                    "Remote device %s at bus address %u lost an exchange to another slave's "
                    "late answer: %s",
                    tlog::outside(name).c_str(), address, channel.latestCause().c_str());
        return;
    }
    if (failure != Channel::Failure::Busy && failure != Channel::Failure::Silent) {
        return;
    }
    // The device failed as a whole: none of its values is any fresher than this one's.
    for (const auto& entry : channels) {
        entry.second->markFailed();
    }
    if (failure != Channel::Failure::Busy) {
        return;
    }
    busyThisPass = true;
    if (failedPasses == 0 && failedAs == Channel::Failure::None) {
        failingSince = started;
        failedAs = failure;
    }
    if (!deviceFailureTold) {
        tellStopped(channel);
    }
}

void ModbusDevice::tellStopped(const Channel& channel) {
    const std::string name = unicode::toUtf8(path.getPath());
    const auto now = std::chrono::steady_clock::now();
    if (failedAs == Channel::Failure::None) {
        failingSince = now;
        failedAs = channel.latestFailure();
    }
    if (failedAs == Channel::Failure::Busy) {
        auto oldest = now;
        for (const auto& entry : channels) {
            oldest = std::min(oldest, entry.second->lastGoodAt());
        }
        tlog::event(tlog::Level::Warning, name,
                    "Remote device %s at bus address %u answers busy since %s, its values are "
                    "%ld s old",
                    tlog::outside(name).c_str(), address, timeOfDay(now - failingSince).c_str(),
                    wholeSeconds(now - oldest));
    } else if (failedAs == Channel::Failure::Garbled) {
        tlog::event(tlog::Level::Warning, name,
                    "Remote device %s at bus address %u answers garbled (wrong CRC)",
                    tlog::outside(name).c_str(), address);
    } else {
        tlog::event(tlog::Level::Warning, name,
                    "Remote device %s at bus address %u stopped answering: %s",
                    tlog::outside(name).c_str(), address, channel.latestCause().c_str());
    }
    deviceFailureTold = true;
}

void ModbusDevice::reportPass() {
    std::size_t failing = 0;
    bool linkFailed = false;
    for (const auto& entry : channels) {
        failing += entry.second->failedInRow() > 0 ? 1 : 0;
        linkFailed |= entry.second->latestFailure() == Channel::Failure::Link;
    }
    const bool busy = busyThisPass;
    busyThisPass = false;
    if (busy || (!channels.empty() && failing == channels.size())) {
        // The device failed as a whole: one line for it, none per channel.
        ++failedPasses;
        if (failedAs == Channel::Failure::None) {
            failingSince = passStarted;
            failedAs = channels.begin()->second->latestFailure();
        }
        if (!deviceFailureTold && (!linkFailed || failedPasses > 1)) {
            tellStopped(*channels.begin()->second);
        }
        for (const auto& entry : channels) {
            reports[entry.first].failedInRow = entry.second->failedInRow();
        }
        return;
    }
    const bool returning = failedPasses > 0;
    if (returning) {
        if (deviceFailureTold) {
            const std::string name = unicode::toUtf8(path.getPath());
            tlog::event(tlog::Level::Info, name,
                        "Remote device %s at bus address %u answers again, after %s for %ld s "
                        "(%u failed %s)",
                        tlog::outside(name).c_str(), address, failedAsText(failedAs),
                        wholeSeconds(std::chrono::steady_clock::now() - failingSince), failedPasses,
                        failedPasses == 1 ? "pass" : "passes");
        }
        failedPasses = 0;
        deviceFailureTold = false;
        failedAs = Channel::Failure::None;
    }
    reportChannels(returning);
}

void ModbusDevice::reportChannels(bool returning) {
    for (const auto& entry : channels) {
        const Channel& channel = *entry.second;
        ChannelReport& report = reports[entry.first];
        const unsigned failed = channel.failedInRow();
        // In the pass in which the device answers again, a failing channel may have been asked
        // before the device was quite back, and a first failure of the link itself most likely
        // means the USB device is going: either is told only if it fails in the next pass too.
        const bool wait =
            returning || (failed == 1 && channel.latestFailure() == Channel::Failure::Link);
        if (failed > 0 && !report.told && !wait) {
            const std::string item = unicode::toUtf8(channel.itemPath());
            tlog::event(tlog::Level::Warning, item, "Channel %s: updates failing: %s",
                        tlog::outside(item).c_str(), channel.latestCause().c_str());
            report.told = true;
        } else if (failed == 0 && report.told) {
            const std::string item = unicode::toUtf8(channel.itemPath());
            tlog::event(tlog::Level::Info, item,
                        "Channel %s: updates succeed again, after %u failed",
                        tlog::outside(item).c_str(), report.failedInRow);
            report.told = false;
        }
        report.failedInRow = failed;
    }
}

}  // namespace ftdi
