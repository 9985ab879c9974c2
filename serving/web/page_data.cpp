/*
 * Turns two OPC address spaces, the items and the optional diagnostics, plus a history reader into
 * JSON for web pages and into Prometheus text. refreshStructure() walks the spaces into a cached
 * list of buses, devices, channels and counters, and does so again only when a structure version
 * moved. overview(), diagnostics() and metrics() take a copy of that cache under structureLock_,
 * let the lock go, read the leaf values in batches and format them without a lock. They match
 * values to leaves by position alone, so each builds its tag list and consumes the results in the
 * same order. changes() keeps a baseline between calls and reports what moved since, while trend()
 * depends on the history reader and not on the cache.
 */
#include "serving/web/page_data.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "platform/opckit/address_space.h"
#include "platform/unicode/utf8.h"
#include "platform/wallclock/wall_clock.h"
#include "serving/history/history_reader.h"
#include "serving/product/item_tree.h"

namespace serving::web {
namespace {

using nlohmann::json;

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
// A larger batch means fewer locks taken but a longer wait for whoever else needs the space.
// Values from different batches can come from different moments.
constexpr std::size_t kReadBatch = 512;  // leaves read in one hold of the lock

std::int64_t nowMs() {
    return wallclock::unixNowNs() / 1000000;
}

// Integer division drops what is below a millisecond: 116444736000015000 ticks are 15000 past 1970
// and give 1 ms.
std::int64_t unixMsFromTicks(std::int64_t ticks) {
    return (ticks - kUnixEpochTicks) / 10000;
}

// The inverse of unixMsFromTicks for whole milliseconds: 1 ms becomes 116444736000010000 ticks.
// trend() uses it to give the history reader its time range.
std::int64_t ticksFromUnixMs(std::int64_t ms) {
    return ms * 10000 + kUnixEpochTicks;
}

// The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
// undefined.
std::int64_t ticksOf(const FILETIME& at) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(at.dwHighDateTime) << 32) |
                                     at.dwLowDateTime);
}

std::string utf8(std::u16string_view text) {
    return unicode::toUtf8(text);
}

// The variant's value in JSON's terms; a time becomes ms since 1970.
void fromVariant(const VARIANT& v, LeafValue& out) {
    switch (v.vt) {
        case VT_R4:
            out.kind = LeafValue::kNumber;
            out.number = v.fltVal;
            break;
        case VT_R8:
            out.kind = LeafValue::kNumber;
            out.number = v.dblVal;
            break;
        case VT_UI8:
            out.kind = LeafValue::kNumber;
            // A double holds whole numbers exactly only up to 2^53, so a larger count is rounded
            // here.
            out.number = static_cast<double>(v.ullVal);
            break;
        case VT_DATE:
            out.kind = LeafValue::kNumber;
            out.number = static_cast<double>(
                unixMsFromTicks(static_cast<std::int64_t>(win::fileTimeTicksFromDate(v.date))));
            break;
        case VT_BSTR:
            out.kind = LeafValue::kText;
            // The length comes from the BSTR itself, so embedded zero characters are kept, and a
            // null BSTR has length 0 and gives an empty text.
            out.text = utf8(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)));
            break;
        default:
            // Any type not listed above, plain integers and booleans included, counts as empty and
            // reaches the page as null. A leaf of a new type needs its own case here.
            out.kind = LeafValue::kEmpty;
    }
}

// JSON has no NaN or infinity, so such numbers go out as null, just like an empty value.
json valueJson(const LeafValue& v) {
    if (v.kind == LeafValue::kNumber) {
        return std::isfinite(v.number) ? json(v.number) : json(nullptr);
    }
    if (v.kind == LeafValue::kText) {
        return v.text;
    }
    return nullptr;
}

// Only the top two bits of the low byte decide, so a good value with a substatus still passes:
// 0xD8 & 0xC0 is 0xC0. Uncertain (0x40) is not good.
bool good(std::uint16_t quality) {
    return (quality & 0xC0) == 0xC0;
}

// With the replace handler, bytes that are not valid UTF-8 become U+FFFD. The library's default
// would throw and lose the whole answer for one odd name.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Prometheus label values: backslash, quote and newline escaped.
std::string label(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// "RequestsSent" -> "requests_sent".
std::string snake(const std::string& camel) {
    // An underscore goes before a capital only if the character before it is not a capital, so a
    // run of capitals stays together: "CRCErrors" gives "crcerrors". Characters other than ASCII
    // letters and digits become underscores, which keeps the result legal as part of a metric
    // name.
    std::string out;
    for (std::size_t i = 0; i < camel.size(); ++i) {
        const char c = camel[i];
        if (std::isupper(static_cast<unsigned char>(c))) {
            if (i > 0 && !std::isupper(static_cast<unsigned char>(camel[i - 1]))) {
                out += '_';
            }
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (std::isalnum(static_cast<unsigned char>(c))) {
            out += c;
        } else {
            out += '_';
        }
    }
    return out;
}

// The state of a device from its own leaves and its channels' values.
const char* deviceState(const std::vector<LeafValue>& own, const std::vector<LeafValue>& values) {
    // The order of the tests matters: one own leaf without good quality means "lost", whatever the
    // channels say. After that a single good channel is enough for "answering". Buses are passed
    // with no channel values, so for them the result is only ever "lost" or "present".
    for (const LeafValue& v : own) {
        if (!good(v.quality)) {
            return "lost";
        }
    }
    if (values.empty()) {
        return "present";
    }
    for (const LeafValue& v : values) {
        if (good(v.quality)) {
            return "answering";
        }
    }
    return "not answering";
}

// A family of metric lines under one HELP and TYPE.
struct Family {
    // Every call of add() in metrics() sets help and type again, so the last call's text stands
    // for the whole family. Callers must pass the same text for the same name.
    std::string help, type;
    std::vector<std::string> lines;
};

// A diagnostics leaf as Prometheus names it: the metric's name after telvane_bus_ or
// telvane_device_, its type, what it counts in words (before whose counts they are), and the
// factor to its base unit.
struct MetricOfLeaf {
    const char* leaf;
    const char* name;
    const char* type;
    const char* words;
    // Multiplied into the leaf's value on export: 1500 ms times 0.001 is 1.5 seconds, and 45
    // percent times 0.01 is the ratio 0.45.
    double scale;
};
// Both metrics() and isCounter() look leaves up here. A numeric leaf without a row is still
// exported, but as a counter under its snake() name, so a new gauge needs a row to get the right
// type and unit.
constexpr MetricOfLeaf kMetricsOfLeaves[] = {
    {"RequestsSent", "requests_sent_total", "counter", "Modbus requests sent", 1},
    {"GoodAnswers", "good_answers_total", "counter", "good Modbus answers received", 1},
    {"ReadTimeouts", "read_timeouts_total", "counter",
     "requests that got no answer within the read timeout", 1},
    {"CrcErrors", "crc_errors_total", "counter", "answers refused for a wrong CRC", 1},
    {"FramesDiscarded", "frames_discarded_total", "counter",
     "frames discarded as late, garbled or for another request", 1},
    {"ExceptionAnswers", "exception_answers_total", "counter", "Modbus exception answers", 1},
    {"BusyRetries", "busy_retries_total", "counter", "requests repeated after a busy answer", 1},
    {"FailedChannelUpdates", "failed_channel_updates_total", "counter",
     "channel updates that failed", 1},
    {"LastGoodAnswer", "last_good_answer_timestamp_seconds", "gauge",
     "time of the last good answer, in seconds since 1970", 0.001},
    {"LastErrorTime", "last_error_timestamp_seconds", "gauge",
     "time of the last error, in seconds since 1970", 0.001},
    {"LastAddressPassMs", "last_address_pass_seconds", "gauge",
     "time the last pass over every bus address took, in seconds", 0.001},
    {"WireTimeInUsePercent", "wire_time_in_use_ratio", "gauge",
     "share of the time the serial line carried frames (0 to 1)", 0.01},
    {"EmptyAddressScans", "empty_address_scans_total", "counter",
     "requests the pass over the bus addresses sent to addresses where no device is (part of "
     "requests_sent_total)",
     1},
    {"EmptyAddressTimeouts", "empty_address_timeouts_total", "counter",
     "read timeouts at addresses where no device is, the rule there and no failure (part of "
     "read_timeouts_total; read_timeouts_total minus this is the devices' own)",
     1},
};

// Whether a numeric diagnostics leaf only ever grows, so that its rate means something.
bool isCounter(const std::string& leaf) {
    // The table decides for the leaves it lists. A leaf it does not know counts as a counter
    // unless its name begins with LastError, so new counters get a rate without a change here.
    for (const MetricOfLeaf& m : kMetricsOfLeaves) {
        if (leaf == m.leaf) {
            return std::string(m.type) == "counter";
        }
    }
    return leaf.rfind("LastError", 0) != 0 && leaf != "LastGoodAnswer";
}

}  // namespace

std::string qualityWords(std::uint16_t quality) {
    // Exact codes are matched first because they have words of their own; the masks below catch
    // the rest by their top two bits. So 0xD8 gives "good", 0x44 gives "uncertain" and 0x20 gives
    // "bad (32)".
    switch (quality) {
        case 0xC0:
            return "good";
        case 0x08:
            return "not connected";
        case 0x18:
            return "no communication";
        case 0x04:
            return "configuration error";
        case 0x0C:
            return "device failure";
        case 0x10:
            return "sensor failure";
        case 0x14:
            return "last known value";
        case 0x1C:
            return "out of service";
        case 0x00:
            return "bad";
        default:
            break;
    }
    if ((quality & 0xC0) == 0xC0) {
        return "good";
    }
    if ((quality & 0xC0) == 0x40) {
        return "uncertain";
    }
    return "bad (" + std::to_string(quality) + ")";
}

// diagnostics may be null. The diagnostics part of each answer is then left out or empty, and the
// callers test for this before they read that space.
PageData::PageData(opckit::AddressSpace& space, opckit::AddressSpace* diagnostics,
                   const Limits& limits)
    : space_(space), diagnostics_(diagnostics), limits_(limits) {}

// The result has one entry for each tag at the same index, which is what lets callers find values
// by counting. A null tag, such as the unit of a channel that has none, keeps its place with a
// default LeafValue.
std::vector<LeafValue> PageData::read(opckit::AddressSpace& space,
                                      const std::vector<const opckit::Tag*>& tags) {
    std::vector<LeafValue> out(tags.size());
    for (std::size_t start = 0; start < tags.size(); start += kReadBatch) {
        const std::size_t end = std::min(tags.size(), start + kReadBatch);
        // Created inside the loop so that the lock is released between batches. 1300 tags are read
        // in three holds of 512, 512 and 276.
        opckit::AddressSpace::Access access(space);
        for (std::size_t i = start; i < end; ++i) {
            if (tags[i] == nullptr) {
                continue;
            }
            const opckit::Tag& tag = *tags[i];
            LeafValue& v = out[i];
            // Value, quality, time and version are taken under the same hold, so they belong to
            // the same state of the leaf.
            fromVariant(access.value(tag), v);
            v.quality = access.quality(tag);
            v.unixMs = unixMsFromTicks(ticksOf(access.timeStamp(tag)));
            v.version = tag.version();
        }
    }
    return out;
}

// Flattens the leaves entry by entry in their stored order. diagnostics() and metrics() walk the
// same nesting with a running index, so a change of order here must be made there too.
// diagnostics_ must not be null.
std::vector<LeafValue> PageData::readCounters(const std::vector<Counters>& counters) {
    std::vector<const opckit::Tag*> tags;
    for (const Counters& c : counters) {
        for (const auto& leaf : c.leaves) {
            tags.push_back(leaf.second);
        }
    }
    return read(*diagnostics_, tags);
}

// The caller must hold structureLock_, because the cached lists and their version stamps are
// compared and replaced here.
void PageData::refreshStructure() {
    // Both versions are read before the walk. If the structure changes during it, the cache
    // carries the older stamp and the next call walks again; reading them afterwards could mark a
    // stale list as current.
    const std::uint64_t items = space_.structureVersion();
    const std::uint64_t diag = diagnostics_ != nullptr ? diagnostics_->structureVersion() : 0;
    if (items == walkedAt_ && diag == diagnosticsWalkedAt_) {
        return;
    }
    std::vector<Bus> buses;
    std::vector<Counters> counters;
    {
        opckit::AddressSpace::Access access(space_);
        // The level alone decides what a branch is: the first below the root is a bus, the second
        // a device and the third a channel. Without a root the list of buses is simply empty.
        const opckit::Branch* root = access.findBranch(u"");
        for (const opckit::BrowseEntry& top :
             root != nullptr ? access.children(*root) : std::vector<opckit::BrowseEntry>()) {
            if (!top.isBranch()) {
                continue;
            }
            Bus bus{utf8(top.name), utf8(top.branch->getID()), {}, {}};
            for (const opckit::BrowseEntry& d : access.children(*top.branch)) {
                if (!d.isBranch()) {
                    // Leaves directly under a bus or device are kept apart from the channels,
                    // since their quality alone tells deviceState() whether the thing is lost.
                    bus.own.push_back(d.leaf);
                    continue;
                }
                Device device{utf8(d.name), utf8(d.branch->getID()), {}, {}};
                for (const opckit::BrowseEntry& c : access.children(*d.branch)) {
                    if (!c.isBranch()) {
                        device.own.push_back(c.leaf);
                        continue;
                    }
                    // Unit and resolution may stay null when the branch has no such leaf; read()
                    // then leaves their entries empty.
                    Channel channel{utf8(c.name), {}, nullptr, nullptr};
                    for (const opckit::BrowseEntry& leaf : access.children(*c.branch)) {
                        if (leaf.isBranch()) {
                            continue;
                        }
                        if (leaf.name == product::kValueLeaf) {
                            channel.value = leaf.leaf;
                            // The channel's path is the ID of its value leaf, the same string
                            // changes() uses as the key of that leaf.
                            channel.path = utf8(leaf.leaf->getID());
                        } else if (leaf.name == product::kMeasureLeaf) {
                            channel.unit = leaf.leaf;
                        } else if (leaf.name == u"resolution") {
                            channel.resolution = leaf.leaf;
                        }
                    }
                    // A branch without a value leaf is no channel and is dropped. Later code
                    // relies on this: changes() dereferences channel.value without a test.
                    if (channel.value != nullptr) {
                        device.channels.push_back(std::move(channel));
                    }
                }
                bus.devices.push_back(std::move(device));
            }
            buses.push_back(std::move(bus));
        }
    }
    if (diagnostics_ != nullptr) {
        // The diagnostics space shares the item space's lock: one Access at a time.
        opckit::AddressSpace::Access access(*diagnostics_);
        const opckit::Branch* folder = access.findBranch(product::kDiagnosticsFolder);
        // A depth-first walk with its own stack, so any depth of branches is handled. The int is
        // the depth below the diagnostics folder, which itself is 0.
        std::vector<std::pair<const opckit::Branch*, int>> stack;
        if (folder != nullptr) {
            stack.push_back({folder, 0});
        }
        while (!stack.empty()) {
            // Copied by value on purpose: a reference into the stack would dangle after
            // pop_back().
            const auto [branch, depth] = stack.back();
            stack.pop_back();
            Counters entry;
            const std::u16string& id = branch->getID();
            const std::size_t cut = product::kDiagnosticsPrefix.size();
            // Cuts the common prefix by length, so the path can be compared with the bus and
            // device paths of the item space. An ID no longer than the prefix, as the folder's own
            // may be, gives an empty path.
            entry.path = id.size() > cut ? utf8(std::u16string_view(id).substr(cut)) : "";
            entry.bus = depth == 1;
            const std::vector<opckit::BrowseEntry> children = access.children(*branch);
            // Walked backwards because the stack hands out the last branch pushed first. For
            // children A, x, B, y the loop pushes B and then A, so A is visited first. The leaves
            // come out as y, x and are turned round after the loop.
            for (auto it = children.rbegin(); it != children.rend(); ++it) {
                if (it->isBranch()) {
                    // The serving parts' own branches there describe no bus.
                    if (depth == 0 && product::isServingBranch(it->branch->getID())) {
                        continue;
                    }
                    stack.push_back({it->branch, depth + 1});
                } else {
                    entry.leaves.push_back({utf8(it->name), it->leaf});
                }
            }
            std::reverse(entry.leaves.begin(), entry.leaves.end());
            // The folder itself and branches without leaves make no entry, but their child
            // branches are already on the stack and are still visited.
            if (depth > 0 && !entry.leaves.empty()) {
                counters.push_back(std::move(entry));
            }
        }
    }
    // The cache is replaced only after both walks are done, so an exception on the way leaves the
    // old lists with their old stamps.
    buses_ = std::move(buses);
    counters_ = std::move(counters);
    walkedAt_ = items;
    diagnosticsWalkedAt_ = diag;
}

// Joins the two spaces by path: a device's last good answer and a bus's label come from the
// diagnostics space, all else from the item space. A missing diagnostics entry leaves null or an
// empty label and does not drop the device.
std::string PageData::overview() {
    std::vector<Bus> buses;
    std::unordered_map<std::string, const opckit::Tag*> lastGood;
    std::unordered_map<std::string, const opckit::Tag*> busLabels;  // the chips' own names
    {
        std::lock_guard<std::mutex> guard(structureLock_);
        refreshStructure();
        buses = buses_;
        for (const Counters& c : counters_) {
            for (const auto& [name, tag] : c.leaves) {
                if (name == "LastGoodAnswer") {
                    lastGood[c.path] = tag;
                } else if (c.bus && name == "Label") {
                    busLabels[c.path] = tag;
                }
            }
        }
    }
    // Every leaf the page shows, read in batches; then the JSON without any lock.
    std::vector<const opckit::Tag*> tags;
    for (const Bus& bus : buses) {
        tags.insert(tags.end(), bus.own.begin(), bus.own.end());
        for (const Device& device : bus.devices) {
            tags.insert(tags.end(), device.own.begin(), device.own.end());
            for (const Channel& channel : device.channels) {
                // Three entries are pushed for each channel even when unit or resolution is null,
                // because the loop that builds the rows always steps three values on.
                tags.push_back(channel.value);
                tags.push_back(channel.unit);
                tags.push_back(channel.resolution);
            }
        }
    }
    const std::vector<LeafValue> values = read(space_, tags);
    std::vector<const opckit::Tag*> goodTags;
    std::vector<std::string> goodPaths;
    // The order of an unordered map is arbitrary, so each path is stored beside its tag to find
    // the owner of a value again.
    for (const auto& [path, tag] : lastGood) {
        goodTags.push_back(tag);
        goodPaths.push_back(path);
    }
    // Marks where the labels begin in the shared list. With 3 last good answers and 2 labels,
    // indexes 0 to 2 go to lastGoodValues and 3 to 4 to labelValues.
    const std::size_t goodCount = goodTags.size();
    for (const auto& [path, tag] : busLabels) {
        goodTags.push_back(tag);
        goodPaths.push_back(path);
    }
    std::unordered_map<std::string, LeafValue> lastGoodValues, labelValues;
    if (diagnostics_ != nullptr) {
        std::vector<LeafValue> read_ = read(*diagnostics_, goodTags);
        for (std::size_t i = 0; i < goodPaths.size(); ++i) {
            (i < goodCount ? lastGoodValues : labelValues)[goodPaths[i]] = std::move(read_[i]);
        }
    }

    const std::int64_t now = nowMs();
    // Position in values. The loops below must visit own leaves, devices and channels just as the
    // loops that filled tags did; one skipped leaf would shift every value after it to the wrong
    // place.
    std::size_t at = 0;
    json out = {{"now", now}, {"buses", json::array()}};
    for (const Bus& bus : buses) {
        std::vector<LeafValue> own(values.begin() + at, values.begin() + at + bus.own.size());
        at += bus.own.size();
        const auto busLabel = labelValues.find(bus.path);
        json b = {
            {"name", bus.name},
            {"path", bus.path},
            {"label", busLabel != labelValues.end() && busLabel->second.kind == LeafValue::kText
                          ? busLabel->second.text
                          : ""},
            {"state", deviceState(own, {}) == std::string("lost") ? "lost" : "present"},
            {"devices", json::array()}};
        for (const Device& device : bus.devices) {
            std::vector<LeafValue> deviceOwn(values.begin() + at,
                                             values.begin() + at + device.own.size());
            at += device.own.size();
            std::vector<LeafValue> channelValues;
            json rows = json::array();
            for (const Channel& channel : device.channels) {
                const LeafValue& v = values[at++];
                const LeafValue& unit = values[at++];
                const LeafValue& resolution = values[at++];
                channelValues.push_back(v);
                rows.push_back(
                    {{"name", channel.name},
                     {"path", channel.path},
                     {"value", valueJson(v)},
                     {"unit", unit.kind == LeafValue::kText ? unit.text : ""},
                     {"resolution", resolution.kind == LeafValue::kNumber ? json(resolution.number)
                                                                          : json(nullptr)},
                     {"quality", v.quality},
                     {"qualityText", qualityWords(v.quality)},
                     {"time", v.unixMs},
                     {"ageMs", now - v.unixMs}});
            }
            json d = {{"name", device.name},
                      {"path", device.path},
                      {"state", deviceState(deviceOwn, channelValues)},
                      {"lastGoodAnswer", nullptr},
                      {"channels", std::move(rows)}};
            const auto good = lastGoodValues.find(device.path);
            // Only a numeric value replaces the null set above. It is ms since 1970 held in a
            // double, and the cast makes it a whole number in the JSON.
            if (good != lastGoodValues.end() && good->second.kind == LeafValue::kNumber) {
                d["lastGoodAnswer"] = static_cast<std::int64_t>(good->second.number);
            }
            b["devices"].push_back(std::move(d));
        }
        out["buses"].push_back(std::move(b));
    }
    return dump(out);
}

// Gives current counter values together with rates from two stored samples. structureLock_ and
// rateLock_ are taken one after the other and never nested, and the leaves are read while neither
// is held.
std::string PageData::diagnostics() {
    std::vector<Counters> counters;
    {
        std::lock_guard<std::mutex> guard(structureLock_);
        refreshStructure();
        counters = counters_;
    }
    const std::int64_t now = nowMs();
    json out = {{"now", now}, {"rateSeconds", nullptr}, {"objects", json::array()}};
    if (diagnostics_ == nullptr) {
        return dump(out);
    }
    const std::vector<LeafValue> values = readCounters(counters);
    // Built on every call but stored only when a new interval is due; otherwise it is thrown away.
    RateSample current;
    current.atMs = now;
    std::size_t at = 0;
    for (const Counters& c : counters) {
        // The entry is created even for an object without counters, so a path missing from a
        // sample means the object was not there at that time.
        auto& counts = current.counts[c.path];
        for (const auto& leaf : c.leaves) {
            const LeafValue& v = values[at++];
            if (v.kind == LeafValue::kNumber && isCounter(leaf.first)) {
                counts[leaf.first] = v.number;
            }
        }
    }
    // The rates over the last interval measured, the same for every page that asks: a new
    // interval starts only once the last one is the limits' rateInterval old.
    RateSample older, newer;
    {
        std::lock_guard<std::mutex> guard(rateLock_);
        // A negative atMs means no sample has been taken yet. With a rateInterval of 10000 and
        // calls at 0, 4, 10 and 15 s, the first is stored, the second changes nothing, the third
        // makes 0 to 10 s the interval, and the fourth still reports that one.
        if (rateNewer_.atMs < 0 || now - rateNewer_.atMs >= limits_.rateInterval.count()) {
            rateOlder_ = std::move(rateNewer_);
            rateNewer_ = std::move(current);
        }
        // Copied so that the JSON is built after rateLock_ is released, from a pair that belongs
        // together even if another call moves the samples on.
        older = rateOlder_;
        newer = rateNewer_;
    }
    // Stays 0 until two samples exist; rateSeconds is then null and every rates object is empty.
    const double seconds = older.atMs >= 0 ? (newer.atMs - older.atMs) / 1000.0 : 0;
    if (seconds > 0) {
        out["rateSeconds"] = seconds;
    }
    // The second walk over the same values starts from the front again.
    at = 0;
    for (const Counters& c : counters) {
        json o = {{"path", c.path},
                  {"bus", c.bus},
                  {"connected", true},
                  {"counters", json::object()},
                  {"rates", json::object()}};
        for (const auto& leaf : c.leaves) {
            const LeafValue& v = values[at++];
            if (!good(v.quality)) {
                // One leaf without good quality is enough to mark the whole object as not
                // connected.
                o["connected"] = false;
            }
            // All leaves are listed here, texts and gauges too, while rates hold only the
            // counters. These values are from this call, so they can be newer than the samples
            // behind the rates.
            o["counters"][leaf.first] = valueJson(v);
        }
        const auto before = older.counts.find(c.path);
        const auto after = newer.counts.find(c.path);
        // An object present in only one of the two samples has no difference to take and gets no
        // rates.
        if (seconds > 0 && before != older.counts.end() && after != newer.counts.end()) {
            for (const auto& [name, count] : after->second) {
                const auto was = before->second.find(name);
                // A counter that went back was restarted (a device found again): no rate.
                if (was != before->second.end() && count >= was->second) {
                    // A count that went from 1200 to 1260 over 10 s gives 6 per second.
                    o["rates"][name] = (count - was->second) / seconds;
                }
            }
        }
        out["objects"].push_back(std::move(o));
    }
    return dump(out);
}

// Returns false, with error set here or by the reader, only for a path that is not UTF-8 or a
// failed read; jsonOut is then left alone. No history or a reversed range is not an error: the
// answer is true with empty arrays.
bool PageData::trend(history::Reader* history, const std::string& leafPath, std::int64_t fromMs,
                     std::int64_t toMs, unsigned points, std::string& jsonOut, std::string& error) {
    // A request for 0 points becomes 1, which keeps the bucket list from being empty and the
    // divisions by points valid. maxTrendPoints must be at least 1 for the clamp to be defined.
    points = std::clamp(points, 1u, limits_.maxTrendPoints);
    json out = {{"path", leafPath},     {"from", fromMs},
                {"to", toMs},           {"history", history != nullptr},
                {"t", json::array()},   {"v", json::array()},
                {"lo", json::array()},  {"hi", json::array()},
                {"bad", json::array()}, {"count", 0},
                {"min", nullptr},       {"max", nullptr},
                {"avg", nullptr},       {"truncated", false}};
    if (history == nullptr || toMs < fromMs) {
        jsonOut = dump(out);
        return true;
    }
    std::u16string path;
    if (!unicode::fromWellFormedUtf8(leafPath, path)) {
        error = "the item path is not UTF-8";
        return false;
    }
    std::vector<history::Sample> samples;
    if (!history->readRaw(path, ticksFromUnixMs(fromMs), ticksFromUnixMs(toMs), false, nullptr,
                          limits_.maxTrendSamples, samples, error)) {
        return false;
    }
    // Reaching the limit is taken as a cut, so a range that holds exactly maxTrendSamples samples
    // is marked truncated as well.
    out["truncated"] = samples.size() >= limits_.maxTrendSamples;
    // Buckets of equal time: each gives its average at its middle, with its low and high, so
    // a zoom into a long range still shows the peaks.
    const double span = static_cast<double>(std::max<std::int64_t>(1, toMs - fromMs));
    struct Bucket {
        double sum = 0, lo = 0, hi = 0;
        std::size_t n = 0;
    };
    std::vector<Bucket> buckets(points);
    // lo and hi start at plus and minus infinity, so the first sample counted replaces both.
    double sum = 0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
    std::size_t n = 0;
    // Start of the open bad stretch, or -1 when there is none. Bad samples at 100 and 200 followed
    // by a good one at 300 give one stretch from 100 to 300.
    std::int64_t badFrom = -1;
    for (const history::Sample& s : samples) {
        const std::int64_t t = unixMsFromTicks(s.time);
        LeafValue v;
        fromVariant(s.value, v);
        const bool isGood = good(s.quality);
        if (!isGood && badFrom < 0) {
            badFrom = t;
        } else if (isGood && badFrom >= 0) {
            out["bad"].push_back({badFrom, t});
            badFrom = -1;
        }
        // Comes after the bad stretch is updated, so a good text sample still ends a stretch
        // though it adds no number. A single NaN would spoil the sums for good.
        if (!isGood || v.kind != LeafValue::kNumber || !std::isfinite(v.number)) {
            continue;
        }
        // For a range of 0 to 1000 ms and 4 points, a sample at 600 falls at 2.4 and goes to
        // bucket 2. One at exactly 1000 would give 4, past the end, so the index is capped at 3.
        Bucket& b = buckets[std::min<std::size_t>(
            points - 1, static_cast<std::size_t>((t - fromMs) / span * points))];
        // The first sample sets both bounds, since the bucket's initial 0 is no measured value.
        b.lo = b.n == 0 ? v.number : std::min(b.lo, v.number);
        b.hi = b.n == 0 ? v.number : std::max(b.hi, v.number);
        b.sum += v.number;
        ++b.n;
        sum += v.number;
        lo = std::min(lo, v.number);
        hi = std::max(hi, v.number);
        ++n;
    }
    // A stretch still open after the last sample runs to the end of the requested range.
    if (badFrom >= 0) {
        out["bad"].push_back({badFrom, toMs});
    }
    for (unsigned i = 0; i < points; ++i) {
        // Empty buckets are left out of all four arrays alike, so t, v, lo and hi stay in step but
        // t need not be evenly spaced.
        if (buckets[i].n == 0) {
            continue;
        }
        // The middle of the bucket: bucket 2 of 4 over 1000 ms lies at 2.5 * 1000 / 4 = 625 ms
        // after the start.
        out["t"].push_back(fromMs + static_cast<std::int64_t>((i + 0.5) * span / points));
        out["v"].push_back(buckets[i].sum / static_cast<double>(buckets[i].n));
        out["lo"].push_back(buckets[i].lo);
        out["hi"].push_back(buckets[i].hi);
    }
    out["count"] = n;
    // Without a counted sample min, max and avg stay null. The average weighs samples, not
    // buckets: one sample of 10 and three of 20 give 17.5.
    if (n > 0) {
        out["min"] = lo;
        out["max"] = hi;
        out["avg"] = sum / static_cast<double>(n);
    }
    jsonOut = dump(out);
    return true;
}

// Returns an empty string when there is nothing to tell. The baseline is one for all callers, so a
// change is reported once, and it is used outside any lock, so calls must come one at a time.
std::string PageData::changes() {
    const std::uint64_t structure = space_.structureVersion();
    // Both counters are read before any leaf is looked at. A write that lands later raises the
    // count above the stored one, and the next call looks again.
    const std::uint64_t writes = space_.writeCount();
    if (structure != liveStructure_) {
        std::lock_guard<std::mutex> guard(structureLock_);
        refreshStructure();
        liveSeen_.clear();
        for (const Bus& bus : buses_) {
            for (const opckit::Tag* t : bus.own) {
                // The ~0 is only a placeholder; the loop after the walk fills in the real
                // versions. Unit and resolution leaves are not put on the list, so a change in
                // them alone is not reported.
                liveSeen_.push_back({t, ~0ull});
            }
            for (const Device& device : bus.devices) {
                for (const opckit::Tag* t : device.own) {
                    liveSeen_.push_back({t, ~0ull});
                }
                for (const Channel& channel : device.channels) {
                    liveSeen_.push_back({channel.value, ~0ull});
                }
            }
        }
        // Must be read before liveStructure_ is overwritten. The first call only sets the baseline
        // and returns nothing; a later structure change returns just the structure flag, with no
        // leaf values.
        const bool first = liveStructure_ == ~0ull;
        liveStructure_ = structure;
        liveWrites_ = writes;
        for (auto& seen : liveSeen_) {
            seen.second = seen.first->version();
        }
        return first ? std::string() : std::string(R"({"structure":true})");
    }
    // When nothing was written in the whole space, the scan over every leaf is skipped.
    if (writes == liveWrites_) {
        return std::string();
    }
    liveWrites_ = writes;
    std::vector<const opckit::Tag*> moved;
    for (auto& seen : liveSeen_) {
        const std::uint64_t version = seen.first->version();
        if (version != seen.second) {
            // The version is stored before the value is read. A write in between is then sent with
            // its new value now and once more on the next call, but never missed.
            seen.second = version;
            moved.push_back(seen.first);
        }
    }
    // A write to a leaf not on the list raises the count without moving any version here.
    if (moved.empty()) {
        return std::string();
    }
    const std::vector<LeafValue> values = read(space_, moved);
    json leaves = json::object();
    for (std::size_t i = 0; i < moved.size(); ++i) {
        const LeafValue& v = values[i];
        // Sent as an array in fixed order: value, quality code, quality in words, time in ms. A
        // reader finds the parts by position.
        leaves[utf8(moved[i]->getID())] = {valueJson(v), v.quality, qualityWords(v.quality),
                                           v.unixMs};
    }
    return dump(json{{"now", nowMs()}, {"leaves", std::move(leaves)}});
}

std::string PageData::metrics(const ServingFacts& facts) {
    std::vector<Bus> buses;
    std::vector<Counters> counters;
    {
        std::lock_guard<std::mutex> guard(structureLock_);
        refreshStructure();
        buses = buses_;
        counters = counters_;
    }
    // Lines for one metric come from many buses and devices, but the text format wants them
    // together under one heading. They are gathered by name first, and the map also keeps the
    // output in the same order each time.
    std::map<std::string, Family> families;
    // labels must already be escaped with label(), as the text goes between the braces unchanged;
    // an empty one leaves the braces out.
    const auto add = [&](const std::string& name, const char* type, const std::string& help,
                         const std::string& labels, double value) {
        Family& f = families[name];
        f.type = type;
        f.help = help;
        char number[64];
        // 17 significant digits bring back the same double when parsed, at the price of longer
        // text: 0.1 prints as 0.10000000000000001.
        std::snprintf(number, sizeof number, "%.17g", value);
        f.lines.push_back(name + (labels.empty() ? "" : "{" + labels + "}") + " " + number);
    };

    // Device and bus states from the item space.
    std::vector<const opckit::Tag*> tags;
    for (const Bus& bus : buses) {
        tags.insert(tags.end(), bus.own.begin(), bus.own.end());
        for (const Device& device : bus.devices) {
            tags.insert(tags.end(), device.own.begin(), device.own.end());
            // Here all values of a device come first and then all units, unlike in overview(), so
            // that the channel values form one slice for deviceState(). With 3 channels starting
            // at 10, the values are at 10 to 12 and the units at 13 to 15.
            for (const Channel& channel : device.channels) {
                tags.push_back(channel.value);
            }
            for (const Channel& channel : device.channels) {
                tags.push_back(channel.unit);
            }
        }
    }
    const std::vector<LeafValue> values = read(space_, tags);
    std::size_t at = 0;
    for (const Bus& bus : buses) {
        std::vector<LeafValue> own(values.begin() + at, values.begin() + at + bus.own.size());
        at += bus.own.size();
        const std::string busLabel = "bus=\"" + label(bus.name) + "\"";
        add("telvane_bus_up", "gauge", "1 while the USB device is present, 0 once it is lost",
            busLabel, std::string(deviceState(own, {})) == "lost" ? 0 : 1);
        for (const Device& device : bus.devices) {
            std::vector<LeafValue> deviceOwn(values.begin() + at,
                                             values.begin() + at + device.own.size());
            at += device.own.size();
            std::vector<LeafValue> channelValues(values.begin() + at,
                                                 values.begin() + at + device.channels.size());
            at += device.channels.size();
            const std::string state = deviceState(deviceOwn, channelValues);
            const std::string labels = busLabel + ",device=\"" + label(device.name) + "\"";
            for (std::size_t c = 0; c < device.channels.size(); ++c) {
                const LeafValue& v = channelValues[c];
                // at has already been moved past the channel values, so it points to the first
                // unit here.
                const LeafValue& unit = values[at + c];
                const std::string channelLabels =
                    labels + ",channel=\"" + label(device.channels[c].name) + "\"";
                // A channel with a text or empty value gets no value line, but its quality line is
                // still written.
                if (v.kind == LeafValue::kNumber) {
                    add("telvane_channel_value", "gauge",
                        "the channel's last value, in the unit its unit label names; see "
                        "telvane_channel_quality for whether it is current",
                        channelLabels + ",unit=\"" +
                            label(unit.kind == LeafValue::kText ? unit.text : "") + "\"",
                        v.number);
                }
                add("telvane_channel_quality", "gauge",
                    "the OPC DA quality code of the channel's value: 192 good, 64 to 191 "
                    "uncertain, below 64 bad (24 no answer from the device, 8 USB device lost)",
                    channelLabels, v.quality);
            }
            at += device.channels.size();
            add("telvane_device_up", "gauge",
                "1 while the remote device answers, 0 when it does not or is lost", labels,
                state == "answering" || state == "present" ? 1 : 0);
            std::size_t goodChannels = 0;
            for (const LeafValue& v : channelValues) {
                goodChannels += good(v.quality) ? 1 : 0;
            }
            add("telvane_device_channels_good", "gauge",
                "channels of the remote device whose value has good quality", labels,
                static_cast<double>(goodChannels));
        }
    }

    // The diagnostics counters, with the same numbers the OPC UA Diagnostics leaves carry.
    if (diagnostics_ != nullptr) {
        const std::vector<LeafValue> read_ = readCounters(counters);
        std::size_t i = 0;
        for (const Counters& c : counters) {
            // The path is split at the first dot only: "a.b.c" gives bus "a" and device "b.c".
            // Without a dot the whole path is the bus name.
            const std::size_t dot = c.path.find('.');
            const std::string busName = c.path.substr(0, dot);
            std::string labels = "bus=\"" + label(busName) + "\"";
            if (!c.bus && dot != std::string::npos) {
                labels += ",device=\"" + label(c.path.substr(dot + 1)) + "\"";
            }
            const std::string scope = c.bus ? "telvane_bus_" : "telvane_device_";
            // A bus's counts hold its devices' and also the scan of the addresses where no
            // device answers: its timeouts are mostly that scan, no sign of a failing device.
            const std::string whose =
                c.bus ? "(the whole bus of the USB device: its remote devices and the scan of its "
                        "empty addresses together; telvane_device_* counts each device alone)"
                      : "(this remote device alone)";
            for (const auto& [name, tag] : c.leaves) {
                (void)tag;
                // The index moves on before any continue below, so a skipped text leaf does not
                // shift the values after it.
                const LeafValue& v = read_[i++];
                if (v.kind != LeafValue::kNumber) {
                    continue;  // the last error in words is on the page, not a metric
                }
                // The prefix is 13 characters long, so "ExceptionCode2" gives the label code="2".
                // All codes share one metric and are told apart by that label.
                if (name.rfind("ExceptionCode", 0) == 0) {
                    add(scope + "exception_answers_by_code_total", "counter",
                        "Modbus exception answers by exception code " + whose,
                        labels + ",code=\"" + label(name.substr(13)) + "\"", v.number);
                    continue;
                }
                const MetricOfLeaf* known = nullptr;
                for (const MetricOfLeaf& m : kMetricsOfLeaves) {
                    known = name == m.leaf ? &m : known;
                }
                if (known != nullptr) {
                    add(scope + known->name, known->type, std::string(known->words) + " " + whose,
                        labels, v.number * known->scale);
                } else {
                    // A leaf the table does not list goes out unscaled under a derived name:
                    // "QueueFull" on a bus becomes telvane_bus_queue_full_total.
                    add(scope + snake(name) + "_total", "counter",
                        "the diagnostics counter " + name + " " + whose, labels, v.number);
                }
            }
        }
    }

    add("telvane_opcua_up", "gauge", "1 while the OPC UA endpoint serves", "",
        facts.endpointUp ? 1 : 0);
    add("telvane_opcua_connections", "gauge", "open OPC UA connections", "",
        static_cast<double>(facts.connections));
    add("telvane_opcua_sessions", "gauge", "OPC UA sessions", "",
        static_cast<double>(facts.sessions));
    add("telvane_opcua_subscriptions", "gauge", "OPC UA subscriptions", "",
        static_cast<double>(facts.subscriptions));
    add("telvane_opcua_monitored_items", "gauge", "OPC UA monitored items", "",
        static_cast<double>(facts.monitoredItems));
    // Both kinds are written even when none is active, so their series show 0 and do not vanish.
    // The label is chosen by the first letter, so a third kind would need a change there too.
    for (const char* kind : {"Communication", "Range"}) {
        std::size_t active = 0;
        for (const ServingFacts::Condition& c : facts.conditions)
            active += c.active && c.kind == kind;
        add("telvane_opcua_conditions_active", "gauge", "OPC UA conditions active, by kind",
            std::string("kind=\"") + (kind[0] == 'C' ? "communication" : "range") + "\"",
            static_cast<double>(active));
    }
    for (const ServingFacts::ReverseTarget& t : facts.reverseTargets) {
        const std::string labels = "target=\"" + label(t.url) + "\"";
        // The state is compared by its exact words; "waiting for the client" counts as up, and any
        // other text except "connected" gives 0.
        add("telvane_opcua_reverse_up", "gauge",
            "1 while the endpoint holds a connection to the reverse connect client", labels,
            t.state == "connected" || t.state == "waiting for the client" ? 1 : 0);
        add("telvane_opcua_reverse_connections", "gauge",
            "connections of the reverse connect client in use", labels,
            static_cast<double>(t.connections));
    }
    add("telvane_sparkplug_configured", "gauge", "1 when a Sparkplug broker is set", "",
        facts.sparkplugConfigured ? 1 : 0);
    add("telvane_sparkplug_connected", "gauge", "1 while connected to the Sparkplug broker", "",
        facts.sparkplugConnected ? 1 : 0);
    // The value is a constant 1 and the information is in the label. The line is left out while
    // disconnected, so no old server is named.
    if (facts.sparkplugConnected) {
        add("telvane_sparkplug_server_info", "gauge", "the MQTT server the Sparkplug node is on",
            "server=\"" + label(facts.sparkplugBroker) + "\"", 1);
    }
    add("telvane_history_up", "gauge", "1 while the history is recorded", "",
        facts.historyOn ? 1 : 0);

    std::string out;
    for (const auto& [name, family] : families) {
        // The help text is written as given, so a string passed to add() must not contain a line
        // break.
        out += "# HELP " + name + " " + family.help + "\n# TYPE " + name + " " + family.type + "\n";
        for (const std::string& line : family.lines) {
            out += line + "\n";
        }
    }
    return out;
}

}  // namespace serving::web
