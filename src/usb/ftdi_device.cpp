#include "src/usb/ftdi_device.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include "platform/d2xx/ftd2xx.h"
#include "platform/log/log.h"
#include "platform/log/notify.h"
#include "platform/unicode/utf8.h"
#include "src/diagnostics/diagnostics_leaves.h"
#include "src/link/exception_texts.h"
#include "src/link/exceptions.h"
#include "src/link/ftdi_dev.h"
#include "src/remote/modbus_device.h"

namespace ftdi {
namespace {

// Whether a device of this path was opened before in this process, so that its return reads
// as such; then marks it opened.
bool openedBefore(const std::u16string& path) {
    static std::mutex lock;
    static std::set<std::u16string> opened;
    std::lock_guard<std::mutex> guard(lock);
    return !opened.insert(path).second;
}

}  // namespace

FtdiDevice::FtdiDevice(std::uint32_t index) {
    link.reset(new COrvexFtdi(index));
    const std::u16string description = link->getDescription();
    const std::u16string serialNumber = link->getSerialNumber();
    path.setPath(description + u"_" + serialNumber);
    diagnostics.setItemPath(path.getPath());
    // The chip's label at once, so that the page can title the bus before the first pass over
    // the addresses is over; then with every publication of the counters.
    server::LeafWrite label{u"Label", win::OwnedVariant(link->getLabel())};
    diagnostics.publish(&label, 1);
    server::addBranchIfAbsent(path.getPath());
    path.setLeafValue(u"name", win::OwnedVariant(description));
    path.setLeafValue(u"serial", win::OwnedVariant(serialNumber));

    // The worker may find the device gone at its first probe and destroy the object; it waits
    // until this constructor has nothing left to do with it.
    std::promise<void> constructed;
    worker = boost::thread(boost::bind(&FtdiDevice::run, this, constructed.get_future().share()));
    service::countUsbDevice(+1);
    const std::string name = unicode::toUtf8(path.getPath());
    if (openedBefore(path.getPath())) {
        tlog::event(tlog::Level::Info, name, "USB device %s back, opened again",
                    tlog::outside(name).c_str());
    } else {
        tlog::info("USB device %s opened", tlog::outside(name).c_str());
    }
    constructed.set_value();
}

FtdiDevice::~FtdiDevice() {
    // Nodes first, while the link and its lock still exist: each stops and joins its own
    // worker and marks its leaves not connected.
    const std::size_t remote = nodes.size();
    nodes.clear();
    link.reset();     // closes the device, so the scanner sees it as not opened again
    worker.detach();  // this very thread; it ends when `run` returns
    service::countUsbDevice(-1);
    const std::string name = unicode::toUtf8(path.getPath());
    tlog::event(tlog::Level::Warning, name,
                "USB device %s lost: it no longer answers its chip ID; it and its %zu "
                "remote %s are marked not connected",
                tlog::outside(name).c_str(), remote, remote == 1 ? "device" : "devices");
    // linkMutex goes next, then `path` marks every leaf under the device's branch.
}

void FtdiDevice::run(std::shared_future<void> constructed) {
    constructed.wait();
    try {
        DWORD chipId = 0;
        // Without the link lock: the driver lets the probe run beside a transfer on the same
        // handle, so a channel update in progress on a node's worker never delays it.
        while (FTID_GetChipIDFromHandle(link->handle, &chipId) == FTID_SUCCESS) {
            scanBus();
            publishDiagnostics();
            boost::this_thread::sleep(boost::posix_time::milliseconds(kPassPauseMs));
        }
    } catch (const boost::thread_interrupted&) {
        // Nothing in the system interrupts this worker; if something did, the object goes as
        // it does when the device is lost.
    }
    delete this;
}

void FtdiDevice::scanBus() {
    if (nodes.size() == kLastBusAddress - kFirstBusAddress + 1u) {
        return;  // every address has its node
    }
    const auto started = std::chrono::steady_clock::now();
    for (unsigned address = kFirstBusAddress; address <= kLastBusAddress; ++address) {
        if (nodes.count(static_cast<std::uint8_t>(address)) != 0) {
            continue;
        }
        const tlink::BusCounters::Counts before =
            link->counters()->of(static_cast<std::uint8_t>(address));
        try {
            addNode(static_cast<std::uint8_t>(address));
            refusals.erase(static_cast<std::uint8_t>(address));
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (const FTDIException&) {
            // No answer within the read timeout, or the link itself failing (the device being
            // pulled, say): nothing there to tell of; the traffic was a scan of an empty
            // address, counted apart so that it does not read as a failing device.
            link->counters()->countEmptyAddressScan(static_cast<std::uint8_t>(address), before);
            refusals.erase(static_cast<std::uint8_t>(address));
        } catch (...) {
            // Nothing answered there, or the node could not be built: no entry, and the
            // address is tried again in the next pass.
            reportRefusal(static_cast<std::uint8_t>(address));
        }
    }
    link->counters()->setLastPass(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

void FtdiDevice::publishDiagnostics() {
    const auto now = std::chrono::steady_clock::now();
    if (diagnosticsPublished && now - diagnosticsAt < kDiagnosticsEvery) {
        return;
    }
    const tlink::BusCounters& counters = *link->counters();
    const double lineTime = counters.lineTime();
    // The share of the time since the last publication that the line spent on exchanges.
    double share = 0;
    if (diagnosticsPublished) {
        const double elapsed = std::chrono::duration<double>(now - diagnosticsAt).count();
        share = std::min(100.0, 100.0 * (lineTime - lineTimeAt) / elapsed);
    }
    try {
        const tlink::BusCounters::Counts total = counters.total();
        diagnostics::CounterLeaves leaves(total);
        leaves.add(u"LastAddressPassMs", win::OwnedVariant::real(counters.lastPass() * 1000.0));
        leaves.add(u"WireTimeInUsePercent", win::OwnedVariant::real(share));
        leaves.add(u"EmptyAddressScans", win::OwnedVariant::count(total.emptyAddressScans));
        leaves.add(u"EmptyAddressTimeouts", win::OwnedVariant::count(total.emptyAddressTimeouts));
        // The name the site gave the chip, for the page's title of the bus.
        leaves.add(u"Label", win::OwnedVariant(link->getLabel()));
        leaves.publishTo(diagnostics);
    } catch (const std::exception&) {
        // Absorbed: only memory can fail here; the next publication tries again.
    }
    diagnosticsAt = now;
    lineTimeAt = lineTime;
    diagnosticsPublished = true;
}

void FtdiDevice::reportRefusal(std::uint8_t address) {
    try {
        throw;
    } catch (const ForeignAnswerException&) {
        // Another slave spoke (a slow one's late answer): nothing about this address, which
        // is asked again in the next pass; the frame is counted for the slave that sent it.
        return;
    } catch (...) {
        // any other reason is told below
    }
    const std::string reason = tlink::describeCaught();
    std::string& told = refusals[address];
    if (told != reason) {
        told = reason;
        tlog::warning(
            "Remote device at bus address %u of USB device %s answers but is not "
            "published: %s",
            address, tlog::outside(unicode::toUtf8(path.getPath())).c_str(), reason.c_str());
    }
}

void FtdiDevice::addNode(std::uint8_t address) {
    boost::shared_ptr<ModbusDevice> node(
        new ModbusDevice(path.getPath(), &linkMutex, link.get(), address));
    nodes.insert(std::make_pair(address, node));
}

}  // namespace ftdi
