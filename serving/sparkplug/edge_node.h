// The Sparkplug B edge node that the address space is published as: one node (group and edge
// node id from the settings) with one Sparkplug device per branch at the top of the tree, every
// leaf below a device as one of its metrics. It keeps the session's sequence numbers, the metric
// aliases, what each device's host was last told, and decides which births, deaths and data
// messages are due. It does no networking: it hands finished messages to a sender. Owned and used
// by the publisher's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "serving/sparkplug/space_reader.h"

namespace serving::history {
struct Change;
}

namespace serving::sparkplug {

namespace pb {
class Payload;
}

struct Message {
    std::string topic;
    std::string payload;  // a serialised Sparkplug B payload
    int qos = 0;
};

// Sends one message; false when it could not be handed to the connection (the session is then
// over, and the next connection starts with a full birth).
using Send = std::function<bool(const Message&)>;

// The OPC quality as Sparkplug's "Quality" property knows it: 192 good, 500 stale (a value kept
// after its device stopped answering, or an uncertain one), 0 bad.
std::int32_t sparkplugQuality(std::uint16_t opcQuality);

class EdgeNode {
  public:
    // `settleMs`: how long a device must be present with no metric coming or changing its type
    // before its DBIRTH goes out.
    EdgeNode(SpaceReader& reader, std::string group, std::string node, std::uint64_t settleMs = 0);
    ~EdgeNode();
    EdgeNode(const EdgeNode&) = delete;
    EdgeNode& operator=(const EdgeNode&) = delete;

    // The NDEATH that the broker delivers when the session with this bdSeq ends unannounced.
    Message deathCertificate(std::uint64_t bdSeq) const;

    // Watches the devices while no session is born, so that the next birth knows which have been
    // present and settled all along: those are born with the node, without a settle wait.
    void observe(std::uint64_t nowMs);

    // Starts a session: the NBIRTH (seq 0) with this bdSeq and "Node Control/Rebirth", then a
    // DBIRTH for every device that is present and settled, each with all its metrics read anew.
    // A device still settling keeps its changes from the NBIRTH on; they follow its DBIRTH as
    // historical data, and are held (heldEntries()) until they went out with it.
    bool birth(std::uint64_t bdSeq, std::uint64_t nowMs, const Send& send);

    // One publishing turn: a DDEATH for each device that was lost, a DBIRTH for each device
    // that came (back) or whose metrics changed in number or type (once it has settled), and a
    // DDATA per device. When the space keeps a change journal, a DDATA carries every change of
    // value or quality since the last one, in the order they were written, each with its own
    // time stamp (a metric more than once when it changed more than once); without one, the
    // metrics whose latest value or quality differs from what was sent. A change of quality
    // alone carries the time it happened (the leaf keeps the stamp of its value). With
    // `sendData` false only births and deaths go out; changes wait.
    bool publishChanges(std::uint64_t nowMs, bool sendData, const Send& send);

    // The journal entry below which every write has been handed over in a data message (or
    // was told by a birth, or needs none), but for heldEntries(): where the session's live data
    // stand.
    std::uint64_t handedPosition() const { return handed_; }
    // The journal entries below handedPosition(), in order, that are not handed over yet: the
    // changes of devices waiting for their DBIRTH, which follow it. A later turn no longer lists
    // those that went out with it.
    const std::vector<std::uint64_t>& heldEntries() const { return held_; }

    // Whether a device that is present waits for its DBIRTH (it is settling): a backlog waits
    // too, so that its changes go under that birth's aliases.
    bool birthsPending() const;

    // Changes kept in the history, as DDATA of their devices whose metrics are flagged
    // historical, each with its own time stamp, in the order given; a write that repeats the
    // metric's previous value and quality is left out, as live data do. A change of a device that
    // is not born now, of a leaf it does not know, or of another type than its metric's birth,
    // cannot be sent under an alias: it is passed over and counted in `passedOver`.
    bool publishBacklog(const std::vector<history::Change>& changes, std::uint64_t nowMs,
                        const Send& send, std::uint64_t& passedOver);

    // Moves the journal's new writes into the born devices' waiting changes; call it often
    // enough that the journal does not overwrite them (publishChanges calls it too).
    void collectWrites();
    // Writes the journal overwrote before they were collected, or that were merged into their
    // latest values because too many waited; their devices' data then carried the latest values.
    std::uint64_t lostWrites() const { return lostWrites_; }

    // The topic a host sends node commands to, and whether a command payload asks for a rebirth.
    std::string commandTopic() const;
    static bool isRebirthRequest(const std::string& payload);

    std::string topic(const char* type) const;
    std::string topic(const char* type, const std::string& device) const;

  private:
    struct Metric;
    struct Device;
    struct Pending;

    void refreshStructure();
    void dropWaitingChanges();
    void addMetricTo(pb::Payload& payload, Metric& m, const MetricValue& value,
                     std::uint64_t stampMs);
    void readChanges(bool all, std::uint64_t nowMs);
    void noteChanges(std::uint64_t nowMs);
    void noteHeld();
    bool isPresent(const Device& device) const;
    bool needsBirth(const Device& device) const;
    bool isSettled(const Device& device, std::uint64_t nowMs) const;
    bool sendDeviceBirth(Device& device, std::uint64_t nowMs, const Send& send);
    bool sendEarlierChanges(Device& device, const std::vector<Pending>& changes,
                            std::uint64_t nowMs, const Send& send);
    bool sendDeviceData(Device& device, std::uint64_t nowMs, const Send& send);
    bool sendDeviceDeath(Device& device, std::uint64_t nowMs, const Send& send);
    std::uint64_t nextSeq();

    SpaceReader& reader_;
    const std::string group_;
    const std::string node_;
    const std::uint64_t settleMs_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::unordered_map<const opckit::Branch*, Device*> byBranch_;
    std::unordered_map<const opckit::Tag*, std::pair<Device*, std::size_t>> byTag_;  // metric index
    std::unordered_map<std::u16string, std::pair<Device*, std::size_t>> byPath_;
    std::uint64_t handed_ = 0;
    std::vector<std::uint64_t> held_;  // see heldEntries()
    bool journaled_ = false;           // the space keeps a change journal this node reads
    bool sessionBorn_ = false;         // the NBIRTH of the session went out
    std::size_t waiting_ = 0;          // changes waiting over all devices
    std::uint64_t lostWrites_ = 0;
    std::uint64_t seenStructure_ = ~0ull;
    std::uint64_t seenWrites_ = ~0ull;
    std::uint64_t nextAlias_ = 1;
    std::uint64_t seq_ = 0;
};

}  // namespace serving::sparkplug
