// One measurement channel of a remote device: reads its channel record's name once, publishes
// a branch under its node's, and on every update rereads the whole record and publishes its
// nine fields as leaves. Owned by its remote device node (ftdi::ModbusDevice); constructed and
// destroyed on the owning USB device's worker, updated only on the node's worker; the
// freshness watch's thread marks it overdue. It borrows the node's ZRemoteDev and the USB
// device's link lock, and holds that lock around every register transaction, never while it
// publishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "src/link/exceptions.h"
#include "src/link/line_lock.h"
#include "src/remote/remote_dev.h"
#include "src/server/tag_tree.h"

namespace ftdi {

class Channel {
  public:
    // The part of a channel record that is read, and its fields as byte offsets.
    static constexpr std::uint16_t kRecordBytes = 76;
    static constexpr std::size_t kValueAt = 8;
    static constexpr std::size_t kFreqAt = 12;
    static constexpr std::size_t kMeasureAt = 16;
    static constexpr std::size_t kMeasureBytes = 8;
    static constexpr std::size_t kNameAt = 24;
    static constexpr std::size_t kNameBytes = 32;
    static constexpr std::size_t kMinLevelAt = 56;
    static constexpr std::size_t kMaxLevelAt = 60;
    static constexpr std::size_t kReferenceAt = 64;
    static constexpr std::size_t kSenseAt = 68;
    static constexpr std::size_t kResolutionAt = 72;
    // OPC quality of the leaves after a failed update: bad, communication failure.
    static constexpr WORD kQualityCommFailure = 0x18;
    // OPC quality of the leaves of an overdue channel: uncertain, last usable value.
    static constexpr WORD kQualityLastUsable = 0x44;
    // The freshness limit until its device has told one.
    static constexpr std::chrono::seconds kDefaultFreshFor{6};

    // Reads the channel's name under the link lock, then publishes the branch
    // "<nodePath>.<name>" with its leaf "name". Every failure leaves as it came: the device
    // layer's exceptions, the kit's refusals (an empty name, a name with "."),
    // std::runtime_error for a text the code page cannot convert, std::bad_alloc.
    Channel(const std::u16string& nodePath, tlink::LineLock* linkMutex, ZRemoteDev* device,
            std::uint16_t recordAddress);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel();

    // Rereads the record (twice when it carries another name than the last read) and writes all
    // nine leaves at once, with good quality and the time the record was read; "value" is
    // published as an analog value whose range is "min_level" to "max_level" and whose unit is
    // "measure". Never throws: a failed update marks every leaf of the branch with
    // kQualityCommFailure, values kept and stamped with the moment, until an update succeeds
    // again.
    void update();

    // Marks every leaf of the branch as the failure of an update does; for a device that
    // failed as a whole. Never throws.
    void markFailed() noexcept;
    // By the freshness watch: marks every leaf kQualityLastUsable (values kept, stamped with
    // the moment) when the leaves show Good and the last good update is older than the
    // freshness limit at `now`. Never throws.
    void markIfOverdue(std::chrono::steady_clock::time_point now) noexcept;
    // By the node's worker: how old the last good update may grow before the leaves turn
    // uncertain.
    void setFreshFor(std::chrono::steady_clock::duration limit);
    // When the last good update was read; the channel's construction before the first. Any
    // thread.
    std::chrono::steady_clock::time_point lastGoodAt() const;

    // What the last update ran into, as far as the operator log tells them apart: nothing
    // (it succeeded), the link itself (the driver refused a transfer or a write fell short:
    // the USB device may be going), a device busy through every retry, no answer in time, an
    // answer that came only after the read timeout, an answer with a wrong CRC, another
    // slave's answer in the device's exchange, or anything else.
    enum class Failure { None, Link, Busy, Silent, Late, Garbled, Foreign, Other };

    // For the operator log, read on the thread that updates: the updates that failed in a row
    // up to the last one (0 when it succeeded), the failing step of the last of them in
    // words, what it ran into, and the channel's item path.
    unsigned failedInRow() const { return failures; }
    const std::string& latestCause() const { return lastCause; }
    Failure latestFailure() const { return latest; }
    // The slave whose late frame cost the last update an exchange that asking again made
    // good; -1 when none did.
    int lostExchangeTo() const { return lostTo; }
    std::u16string itemPath() const { return path.getPath(); }

  private:
    void readName(const std::u16string& nodePath);
    // Reads the record into `record` under the held line. A record that carries another name
    // than the one last read is read once more: a channel's answer that came too late for its
    // own exchange can land on a later request of the same size to the same device, and all
    // channel records begin alike. Only the same new name twice is the device's renaming;
    // anything else throws ZRemoteDevException 8.
    void readOwnRecord(std::uint16_t (&record)[kRecordBytes / 2]);
    void publish(const std::uint16_t (&record)[kRecordBytes / 2], const FILETIME& readAt);
    // Counts a failed update in the bus's diagnostics; `failure` is null when it was not the
    // device layer's.
    void countFailure(const Exception* failure) noexcept;
    // Counts the failure in a row for the operator log, keeping its cause in words and what
    // it ran into; called while the failure is being handled.
    void noteFailure();
    // Sets every leaf's quality and what they show, under `shownGuard`.
    void mark(WORD quality) noexcept;

    server::BranchHandle path;
    tlink::LineLock* linkMutex;
    ZRemoteDev* device;
    std::uint16_t recordAddress;
    std::u16string name;
    // The name field as the device stored it at the last good read.
    std::string nameOnDevice;
    unsigned failures = 0;
    std::string lastCause;
    Failure latest = Failure::None;
    int lostTo = -1;

    // What the leaves show, and since when the last good update; kept in step with the
    // address space under `shownGuard`, which the update and the freshness watch take before
    // the address space's lock and never with the line's.
    enum class Shown { Nothing, Good, Uncertain, Bad };
    mutable std::mutex shownGuard;
    Shown shown = Shown::Nothing;
    std::chrono::steady_clock::time_point goodAt = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration freshFor = kDefaultFreshFor;
};

}  // namespace ftdi
