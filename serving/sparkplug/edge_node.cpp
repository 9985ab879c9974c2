#include "serving/sparkplug/edge_node.h"

#include <algorithm>
#include <unordered_set>

#include "platform/opckit/change_journal.h"
#include "platform/opckit/tag.h"
#include "serving/history/history_reader.h"
#include "serving/sparkplug/publisher_settings.h"
#include "serving/sparkplug/sparkplug_b.pb.h"

namespace serving::sparkplug {

namespace {

const char* const kNamespace = "spBv1.0";
const char* const kRebirth = "Node Control/Rebirth";
const char* const kBdSeq = "bdSeq";
const char* const kQuality = "Quality";

// Journal entries taken per call, and changes that may wait for a DDATA over all devices (while
// the broker has not taken the last messages) before they merge into their latest values.
constexpr std::size_t kTakeBatch = 4096;
constexpr std::size_t kMostWaiting = 200000;

void setValue(pb::Payload::Metric& m, const MetricValue& v) {
    m.set_datatype(v.datatype);
    if (const float* f = std::get_if<float>(&v.value)) {
        m.set_float_value(*f);
    } else if (const std::string* s = std::get_if<std::string>(&v.value)) {
        m.set_string_value(*s);
    } else {
        m.set_is_null(true);
    }
}

// The OPC quality as the metric property "Quality", an Int32, as Sparkplug hosts read it.
void setQuality(pb::Payload::Metric& m, std::uint16_t quality) {
    pb::Payload::PropertySet* properties = m.mutable_properties();
    properties->add_keys(kQuality);
    pb::Payload::PropertyValue* value = properties->add_values();
    value->set_type(pb::Int32);
    value->set_int_value(static_cast<std::uint32_t>(sparkplugQuality(quality)));
}

std::string serialise(const pb::Payload& payload) {
    std::string bytes;
    payload.SerializeToString(&bytes);
    return bytes;
}

}  // namespace

std::int32_t sparkplugQuality(std::uint16_t opcQuality) {
    constexpr std::uint16_t kStatusMask = 0xC0;  // the quality bits, without substatus and limit
    constexpr std::uint16_t kGood = 0xC0;
    constexpr std::uint16_t kUncertain = 0x40;
    constexpr std::uint16_t kCommFailure = 0x18;  // bad: the last value, its device silent
    if ((opcQuality & kStatusMask) == kGood) {
        return 192;
    }
    if ((opcQuality & kStatusMask) == kUncertain || (opcQuality & 0xFC) == kCommFailure) {
        return 500;
    }
    return 0;
}

struct EdgeNode::Metric {
    const opckit::Tag* tag = nullptr;
    std::string name;  // the leaf's path below the device
    std::uint64_t alias = 0;
    bool direct = false;
    bool read = false;     // `current` holds a reading
    bool inBirth = false;  // part of the device's last DBIRTH, with `bornType`
    std::uint32_t bornType = 0;
    MetricValue current;
    std::uint64_t stampMs = 0;  // of `current`: the leaf's, or when a quality change was seen
    MetricValue sent;           // what the host was last told
    std::uint64_t sentStampMs = 0;
    bool backlogSeen = false;  // `backlogLast` holds the last backlog change of this session
    MetricValue backlogLast;
};

// A journaled change of a device's metric, waiting for its DDATA (or its DBIRTH).
struct EdgeNode::Pending {
    std::size_t metric;   // index in the device's metrics
    MetricValue value;    // its time stamp is the change's
    std::uint64_t entry;  // its journal entry
};

struct EdgeNode::Device {
    const opckit::Branch* branch;
    std::string id;
    std::vector<Metric> metrics;
    std::unordered_set<const opckit::Tag*> known;
    bool born = false;
    bool grew = false;  // metrics were added in this turn: wait for them to settle
    bool present = false;
    bool typeChanged = false;       // a metric's type changed in this turn
    std::uint64_t changedAtMs = 0;  // the device last grew, changed a type or came (back)
    std::vector<Pending> pending;   // journaled changes in the order they were written
    bool merged = false;  // changes were lost or merged: send the latest values that differ
};

EdgeNode::EdgeNode(SpaceReader& reader, std::string group, std::string node, std::uint64_t settleMs)
    : reader_(reader), group_(std::move(group)), node_(std::move(node)), settleMs_(settleMs) {}

EdgeNode::~EdgeNode() = default;

std::string EdgeNode::topic(const char* type) const {
    return std::string(kNamespace) + "/" + group_ + "/" + type + "/" + node_;
}

std::string EdgeNode::topic(const char* type, const std::string& device) const {
    return topic(type) + "/" + device;
}

std::string EdgeNode::commandTopic() const {
    return topic("NCMD");
}

std::uint64_t EdgeNode::nextSeq() {
    const std::uint64_t seq = seq_;
    seq_ = (seq_ + 1) % 256;
    return seq;
}

Message EdgeNode::deathCertificate(std::uint64_t bdSeq) const {
    pb::Payload payload;
    pb::Payload::Metric* m = payload.add_metrics();
    m->set_name(kBdSeq);
    m->set_datatype(pb::Int64);
    m->set_long_value(bdSeq);
    return Message{topic("NDEATH"), serialise(payload), 1};
}

void EdgeNode::refreshStructure() {
    const std::uint64_t structure = reader_.structureVersion();
    if (structure == seenStructure_) {
        return;
    }
    seenStructure_ = structure;
    for (DeviceBranch& found : reader_.scan()) {
        Device*& device = byBranch_[found.branch];
        if (device == nullptr) {
            devices_.push_back(std::make_unique<Device>());
            device = devices_.back().get();
            device->branch = found.branch;
            device->id = toId(SpaceReader::branchName(*found.branch));
        }
        for (const DeviceLeaf& leaf : found.leaves) {
            if (device->known.insert(leaf.tag).second) {
                byTag_[leaf.tag] = {device, device->metrics.size()};
                byPath_[leaf.tag->getID()] = {device, device->metrics.size()};
                Metric& m = device->metrics.emplace_back();
                m.tag = leaf.tag;
                m.name = SpaceReader::pathBelow(*leaf.tag, *found.branch);
                m.alias = nextAlias_++;
                m.direct = leaf.direct;
                device->grew = true;
            }
        }
    }
}

void EdgeNode::collectWrites() {
    std::vector<opckit::JournalEntry> entries;
    for (;;) {
        entries.clear();
        std::uint64_t lost = 0;
        journaled_ = reader_.takeWrites(entries, kTakeBatch, lost);
        if (lost > 0) {
            lostWrites_ += lost;
            for (auto& device : devices_) {
                device->merged = true;
            }
        }
        for (const opckit::JournalEntry& entry : entries) {
            const auto found = byTag_.find(entry.leaf);
            if (found == byTag_.end()) {
                continue;  // a leaf not yet known: the birth that makes it known tells its value
            }
            Device& device = *found->second.first;
            if (!device.born && !sessionBorn_) {
                continue;  // the node's birth will tell the value
            }
            bool exact = true;
            MetricValue value = SpaceReader::fromJournal(entry, exact);
            if (!exact) {
                device.merged = true;  // a text longer than the journal keeps: read it anew
                continue;
            }
            device.pending.push_back(
                Pending{found->second.second, std::move(value), entry.sequence});
            ++waiting_;
        }
        if (waiting_ > kMostWaiting) {
            lostWrites_ += waiting_;
            dropWaitingChanges();
        }
        if (entries.size() < kTakeBatch) {
            return;
        }
    }
}

// The waiting changes merge into the latest values, which the next DDATA carries where they
// differ from what was sent.
void EdgeNode::dropWaitingChanges() {
    for (auto& device : devices_) {
        device->merged = device->merged || !device->pending.empty();
        device->pending.clear();
    }
    waiting_ = 0;
}

void EdgeNode::readChanges(bool all, std::uint64_t nowMs) {
    const std::uint64_t writes = reader_.writeCount();
    std::vector<std::pair<Device*, Metric*>> stale;
    std::vector<const opckit::Tag*> tags;
    for (auto& device : devices_) {
        for (Metric& m : device->metrics) {
            if (all || !m.read || SpaceReader::version(*m.tag) != m.current.version) {
                stale.emplace_back(device.get(), &m);
                tags.push_back(m.tag);
            }
        }
    }
    seenWrites_ = writes;
    std::vector<MetricValue> values;
    reader_.read(tags, values);
    for (std::size_t i = 0; i < stale.size(); ++i) {
        Metric& m = *stale[i].second;
        MetricValue& v = values[i];
        if (!m.read || v.timestampMs != m.current.timestampMs) {
            m.stampMs = v.timestampMs;
        } else if (v.quality != m.current.quality) {
            // Marking a leaf good or bad keeps its value's stamp; the host is told when.
            m.stampMs = nowMs;
        }
        if (m.read && v.datatype != m.current.datatype) {
            stale[i].first->typeChanged = true;
        }
        m.current = std::move(v);
        m.read = true;
    }
}

// Starts a device's settling anew when it grew, changed a metric's type or came (back).
void EdgeNode::noteChanges(std::uint64_t nowMs) {
    for (auto& d : devices_) {
        Device& device = *d;
        const bool present = isPresent(device);
        if (device.grew || device.typeChanged || (present && !device.present)) {
            device.changedAtMs = nowMs;
        }
        device.present = present;
        device.typeChanged = false;
    }
}

// A device is present while the leaves its own object writes (directly under its branch) are
// good; losing the device marks them bad.
bool EdgeNode::isPresent(const Device& device) const {
    bool any = false;
    for (const Metric& m : device.metrics) {
        if (m.direct) {
            if (!m.read || m.current.quality != kQualityGoodCode || m.current.datatype == 0) {
                return false;
            }
            any = true;
        }
    }
    return any;
}

// A metric the host does not know yet, or one whose type changed, needs a new DBIRTH: data
// messages may only carry metrics of the last birth.
bool EdgeNode::needsBirth(const Device& device) const {
    for (const Metric& m : device.metrics) {
        const std::uint32_t type = m.read ? m.current.datatype : 0;
        if (m.inBirth ? type != m.bornType : type != 0) {
            return true;
        }
    }
    return false;
}

bool EdgeNode::isSettled(const Device& device, std::uint64_t nowMs) const {
    return !device.grew && nowMs >= device.changedAtMs + settleMs_;
}

bool EdgeNode::sendDeviceBirth(Device& device, std::uint64_t nowMs, const Send& send) {
    const std::vector<Pending> before = std::move(device.pending);
    pb::Payload payload;
    payload.set_timestamp(nowMs);
    payload.set_seq(nextSeq());
    for (Metric& m : device.metrics) {
        m.inBirth = m.read && m.current.datatype != 0;  // a leaf without a value has no type yet
        m.bornType = m.inBirth ? m.current.datatype : 0;
        if (!m.inBirth) {
            continue;
        }
        pb::Payload::Metric* out = payload.add_metrics();
        out->set_name(m.name);
        out->set_alias(m.alias);
        out->set_timestamp(m.stampMs);
        setValue(*out, m.current);
        setQuality(*out, m.current.quality);
        m.sent = m.current;
        m.sentStampMs = m.stampMs;
    }
    waiting_ -= before.size();
    device.pending.clear();
    device.merged = false;
    device.born = true;
    return send(Message{topic("DBIRTH", device.id), serialise(payload), 0}) &&
           sendEarlierChanges(device, before, nowMs, send);
}

// The changes written while the device waited for its DBIRTH, as historical data under the
// birth's aliases: the wait loses none of them. A write that repeats the metric's previous value
// and quality is no change, as in live data; the birth's own value is not told twice.
bool EdgeNode::sendEarlierChanges(Device& device, const std::vector<Pending>& changes,
                                  std::uint64_t nowMs, const Send& send) {
    pb::Payload payload;
    std::unordered_map<std::size_t, const MetricValue*> previous;
    for (const Pending& change : changes) {
        Metric& m = device.metrics[change.metric];
        const MetricValue*& last = previous[change.metric];
        const bool repeat = last != nullptr && change.value.sameAs(*last);
        last = &change.value;
        const bool isBirthValue =
            change.value.sameAs(m.sent) && change.value.timestampMs == m.sentStampMs;
        if (!m.inBirth || change.value.datatype != m.bornType || repeat || isBirthValue ||
            change.value.timestampMs > m.sentStampMs) {
            continue;
        }
        pb::Payload::Metric* out = payload.add_metrics();
        out->set_alias(m.alias);
        out->set_timestamp(change.value.timestampMs);
        out->set_is_historical(true);
        setValue(*out, change.value);
        setQuality(*out, change.value.quality);
    }
    if (payload.metrics_size() == 0) {
        return true;
    }
    payload.set_timestamp(nowMs);
    payload.set_seq(nextSeq());
    return send(Message{topic("DDATA", device.id), serialise(payload), 0});
}

void EdgeNode::addMetricTo(pb::Payload& payload, Metric& m, const MetricValue& value,
                           std::uint64_t stampMs) {
    pb::Payload::Metric* out = payload.add_metrics();
    out->set_alias(m.alias);
    out->set_timestamp(stampMs);
    // The type goes along although the alias implies it: decoders that do not track the
    // birth (the reference one among them) need it to read the value.
    setValue(*out, value);
    setQuality(*out, value.quality);
    m.sent = value;
    m.sentStampMs = stampMs;
}

bool EdgeNode::sendDeviceData(Device& device, std::uint64_t nowMs, const Send& send) {
    pb::Payload payload;
    for (const Pending& change : device.pending) {
        Metric& m = device.metrics[change.metric];
        // Older than what the host was told (the birth's value), or unchanged: nothing new.
        if (!m.inBirth || change.value.datatype != m.bornType ||
            change.value.timestampMs < m.sentStampMs || change.value.sameAs(m.sent)) {
            continue;
        }
        addMetricTo(payload, m, change.value, change.value.timestampMs);
    }
    waiting_ -= device.pending.size();
    device.pending.clear();
    if (!journaled_ || device.merged) {
        device.merged = false;
        for (Metric& m : device.metrics) {
            if (m.inBirth && m.current.datatype == m.bornType && !m.current.sameAs(m.sent)) {
                addMetricTo(payload, m, m.current, m.stampMs);
            }
        }
    }
    if (payload.metrics_size() == 0) {
        return true;
    }
    payload.set_timestamp(nowMs);
    payload.set_seq(nextSeq());
    return send(Message{topic("DDATA", device.id), serialise(payload), 0});
}

bool EdgeNode::sendDeviceDeath(Device& device, std::uint64_t nowMs, const Send& send) {
    device.born = false;
    pb::Payload payload;
    payload.set_timestamp(nowMs);
    payload.set_seq(nextSeq());
    return send(Message{topic("DDEATH", device.id), serialise(payload), 0});
}

void EdgeNode::observe(std::uint64_t nowMs) {
    refreshStructure();
    if (reader_.writeCount() != seenWrites_ ||
        std::any_of(devices_.begin(), devices_.end(), [](const auto& d) { return d->grew; })) {
        readChanges(false, nowMs);
    }
    noteChanges(nowMs);
    for (auto& device : devices_) {
        device->grew = false;
    }
}

bool EdgeNode::birth(std::uint64_t bdSeq, std::uint64_t nowMs, const Send& send) {
    refreshStructure();
    sessionBorn_ = false;
    for (auto& device : devices_) {
        device->born = false;  // what waited is older than the births' values
        for (Metric& m : device->metrics) {
            m.backlogSeen = false;
        }
    }
    // What the journal lost while no session took it is no loss: the births tell the values.
    const std::uint64_t lostBefore = lostWrites_;
    collectWrites();
    handed_ = reader_.journalPosition();
    held_.clear();
    dropWaitingChanges();
    lostWrites_ = lostBefore;
    readChanges(true, nowMs);
    noteChanges(nowMs);
    seq_ = 0;
    pb::Payload payload;
    payload.set_timestamp(nowMs);
    payload.set_seq(nextSeq());
    pb::Payload::Metric* seqMetric = payload.add_metrics();
    seqMetric->set_name(kBdSeq);
    seqMetric->set_timestamp(nowMs);
    seqMetric->set_datatype(pb::Int64);
    seqMetric->set_long_value(bdSeq);
    pb::Payload::Metric* rebirth = payload.add_metrics();
    rebirth->set_name(kRebirth);
    rebirth->set_timestamp(nowMs);
    rebirth->set_datatype(pb::Boolean);
    rebirth->set_boolean_value(false);
    if (!send(Message{topic("NBIRTH"), serialise(payload), 0})) {
        return false;
    }
    sessionBorn_ = true;
    for (auto& device : devices_) {
        device->born = false;
        device->grew = false;
        if (device->present && isSettled(*device, nowMs) &&
            !sendDeviceBirth(*device, nowMs, send)) {
            return false;
        }
    }
    return true;
}

bool EdgeNode::publishChanges(std::uint64_t nowMs, bool sendData, const Send& send) {
    refreshStructure();
    collectWrites();
    const std::uint64_t position = reader_.journalPosition();
    if (reader_.writeCount() != seenWrites_ ||
        std::any_of(devices_.begin(), devices_.end(), [](const auto& d) { return d->grew; })) {
        readChanges(false, nowMs);
    }
    noteChanges(nowMs);
    for (auto& d : devices_) {
        Device& device = *d;
        bool sent = true;
        if (device.born && !device.present) {
            sent = sendDeviceDeath(device, nowMs, send);
        } else if (device.present && (!device.born || needsBirth(device)) &&
                   isSettled(device, nowMs)) {
            sent = sendDeviceBirth(device, nowMs, send);
        } else if (device.born && sendData) {
            sent = sendDeviceData(device, nowMs, send);
        }
        device.grew = false;
        if (!device.born && !device.present) {
            waiting_ -= device.pending.size();
            device.pending.clear();
        }
        if (!sent) {
            return false;
        }
    }
    if (sendData) {
        handed_ = position;
        noteHeld();
    }
    return true;
}

// What still waits after a turn that sent every born device's data is what devices still settling
// wrote: it is handed over only with their births, so a session that ends first leaves it to the
// next one's backlog.
void EdgeNode::noteHeld() {
    held_.clear();
    for (const auto& device : devices_) {
        for (const Pending& change : device->pending) {
            held_.push_back(change.entry);
        }
    }
    std::sort(held_.begin(), held_.end());
}

bool EdgeNode::birthsPending() const {
    return std::any_of(devices_.begin(), devices_.end(),
                       [](const auto& d) { return d->present && !d->born; });
}

bool EdgeNode::publishBacklog(const std::vector<history::Change>& changes, std::uint64_t nowMs,
                              const Send& send, std::uint64_t& passedOver) {
    refreshStructure();
    // One DDATA per device, its changes in the order given.
    std::vector<std::pair<Device*, pb::Payload>> payloads;
    std::unordered_map<Device*, std::size_t> index;
    for (const history::Change& change : changes) {
        const auto found = byPath_.find(change.itemPath);
        Device* device = found != byPath_.end() ? found->second.first : nullptr;
        if (device == nullptr || !device->born) {
            ++passedOver;
            continue;
        }
        Metric& m = device->metrics[found->second.second];
        const MetricValue value = SpaceReader::fromHistory(
            change.sample.value, change.sample.quality, change.sample.time);
        if (!m.inBirth || value.datatype != m.bornType) {
            ++passedOver;
            continue;
        }
        // The rule of live data: a write that repeats the metric's previous value and quality
        // is no change.
        const bool repeat = m.backlogSeen && value.sameAs(m.backlogLast);
        m.backlogSeen = true;
        m.backlogLast = value;
        if (repeat) {
            continue;
        }
        const auto [at, fresh] = index.emplace(device, payloads.size());
        if (fresh) {
            payloads.emplace_back(device, pb::Payload());
        }
        pb::Payload::Metric* out = payloads[at->second].second.add_metrics();
        out->set_alias(m.alias);
        out->set_timestamp(value.timestampMs);
        out->set_is_historical(true);
        setValue(*out, value);
        setQuality(*out, value.quality);
    }
    for (auto& [device, payload] : payloads) {
        payload.set_timestamp(nowMs);
        payload.set_seq(nextSeq());
        if (!send(Message{topic("DDATA", device->id), serialise(payload), 0})) {
            return false;
        }
    }
    return true;
}

bool EdgeNode::isRebirthRequest(const std::string& bytes) {
    pb::Payload payload;
    if (!payload.ParseFromString(bytes)) {
        return false;
    }
    for (const pb::Payload::Metric& m : payload.metrics()) {
        if (m.name() == kRebirth && m.has_boolean_value() && m.boolean_value()) {
            return true;
        }
    }
    return false;
}

}  // namespace serving::sparkplug
