// The node of one remote device on the serial bus behind a USB device: identifies the device
// from its identity record, publishes its branch "<owner>.<modelName>_<serialText>" with the
// leaves "name" and "serial", creates one channel per channel record and runs the worker that
// updates them about once a second. Owned by its USB device object (ftdi::FtdiDevice), which
// constructs and destroys it on its own worker; the node's worker is the only other thread
// that touches it. It borrows the owner's link lock and Modbus master.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "src/diagnostics/diagnostics_tree.h"
#include "src/link/line_lock.h"
#include "src/link/modbus_master.h"
#include "src/remote/channel.h"
#include "src/remote/remote_dev.h"
#include "src/server/tag_tree.h"

namespace ftdi {

class ModbusDevice {
  public:
    // Pause after each pass over the channels.
    static constexpr unsigned kPassPauseMs = 1000;
    // A channel not updated within this many of the device's quickest passes (pause included)
    // is overdue, and its leaves turn uncertain.
    static constexpr unsigned kFreshPasses = 3;
    // Exchanges lost to other slaves' late answers are told once while they go on; after this
    // long without one, the next is told again.
    static constexpr std::chrono::seconds kLostExchangeQuiet{60};
    // The part of the identity record that is read, and its fields as byte offsets.
    static constexpr std::uint16_t kIdentityBytes = 32;
    static constexpr std::size_t kTypeCodeAt = 8;
    static constexpr std::size_t kSerialAt = 12;

    // Reads the identity and the channel records of the device at `address` through `master`
    // (each read under `linkMutex`), publishes the node's branch under `ownerPath`, creates its
    // channels and starts the worker. Every failure leaves as it came (ZRemoteDevException 0
    // for a null master, the device layer's exceptions, the kit's refusals, std::bad_alloc,
    // boost::thread_resource_error), and what was published so far is marked not connected.
    ModbusDevice(const std::u16string& ownerPath, tlink::LineLock* linkMutex, IOrvexModbus* master,
                 std::uint8_t address);
    ModbusDevice(const ModbusDevice&) = delete;
    ModbusDevice& operator=(const ModbusDevice&) = delete;
    // Stops the worker, waiting for a pass in progress to finish, then marks every leaf below
    // the node's branch not connected.
    ~ModbusDevice();

  private:
    void readIdentity();
    void createChannels();
    void addChannel(std::uint16_t recordAddress);
    // The worker: a pass over the channels in ascending record address, the device's counters
    // under "Diagnostics", then an interruptible pause, until interrupted.
    void run();
    // After a channel's update begun at `started`: a device that stayed busy or silent failed
    // as a whole, and every one of its channels is marked so; a busy one is told at once,
    // rather than after the whole pass of busy channels; an exchange lost to another slave's
    // answer is told as such.
    void afterUpdate(const Channel& channel, std::chrono::steady_clock::time_point started);
    // Tells the operator that the device failed as a whole, the way `channel` last failed.
    void tellStopped(const Channel& channel);
    // Tells the operator `what` cost the device an exchange: the first time, and again only
    // after kLostExchangeQuiet without one. No failure of the device, which answered right.
    void tellLostExchange(const std::string& what);
    // After a pass that began at `started`: the channels' freshness limit from the quickest pass.
    void keepFreshnessLimit(std::chrono::steady_clock::time_point started);
    // After a pass: tells the operator when the device falls silent or answers again, and
    // when a channel of an answering device starts or stops failing. A pass in which the link
    // itself failed is told only if the next one fails too, since the USB device is most
    // likely going and tells so itself; so is a pass in which every channel timed out though
    // answers of the device came (late ones, taken for the answers to later requests); a
    // channel that still fails in the pass in which its device answers again is told only if
    // it fails in the next pass as well.
    void reportPass();
    // The channel lines of a pass in which the device answered; `returning` when it failed as
    // a whole in the pass before.
    void reportChannels(bool returning);
    // Never throws.
    void publishDiagnostics();
    // The answers of the device the bus has counted so far; 0 without counters.
    std::uint64_t goodAnswers() const;

    // Declared in this order so that destruction releases the texts, then the channels (which
    // borrow `device`), then `device`, the joined worker and last the branch.
    server::BranchHandle path;
    diagnostics::DiagnosticsBranch diagnostics;
    boost::thread worker;
    tlink::LineLock* linkMutex;
    boost::shared_ptr<ZRemoteDev> device;
    std::map<std::uint16_t, boost::shared_ptr<Channel>> channels;
    std::u16string modelName;
    std::u16string serialText;
    std::uint8_t address;
    // What the operator was told: passes in a row in which the device failed as a whole (no
    // channel answered, or one stayed busy through every retry), whether that was told, whether
    // a channel stayed busy in the pass under way, and per channel (by record address) the
    // failed updates in a row as of the last pass, with whether its failure was told.
    unsigned failedPasses = 0;
    bool deviceFailureTold = false;
    bool busyThisPass = false;
    // When the device's failure as a whole began, and how it failed then (for its return).
    std::chrono::steady_clock::time_point failingSince;
    std::chrono::steady_clock::time_point passStarted;  // of the pass under way
    std::uint64_t passGoodAnswers = 0;                  // goodAnswers() as it began
    Channel::Failure failedAs = Channel::Failure::None;
    std::chrono::steady_clock::duration quickestPass = std::chrono::steady_clock::duration::max();
    bool lostExchangeTold = false;
    std::chrono::steady_clock::time_point lastLostExchange;
    struct ChannelReport {
        unsigned failedInRow = 0;
        bool told = false;
    };
    std::map<std::uint16_t, ChannelReport> reports;
};

}  // namespace ftdi
