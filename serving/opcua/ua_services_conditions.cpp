// The conditions in the service side: the watcher's changes become condition states and
// events, and the condition methods (Enable, Disable, Acknowledge, Confirm, AddComment) change
// them.
#include <algorithm>
#include <cstdio>

#include "platform/log/log.h"
#include "platform/win/variant.h"
#include "serving/opcua/ua_security.h"
#include "serving/opcua/ua_services.h"
#include "serving/product/item_tree.h"

namespace serving::opcua {

namespace {

// Part of the high band of severities: a device that does not answer leaves a plant blind.
constexpr std::uint16_t kCommunicationSeverity = 900;

// A value outside the measuring range is suspect rather than a plant stopped.
constexpr std::uint16_t kRangeSeverity = 600;

std::string rangeMessage(const ConditionChange& c, const std::string& units) {
    const char* const where = c.limit > 0   ? "above its range"
                              : c.limit < 0 ? "below its range"
                                            : "back in its range";
    const std::string unit = units.empty() ? std::string() : " " + units;
    char text[192];
    std::snprintf(text, sizeof text, "%g%s is %s (%g to %g%s)", c.value, unit.c_str(), where, c.low,
                  c.high, unit.c_str());
    return text;
}

// The unit text of a channel's "measure" leaf; empty while the device has not named one.
std::u16string unitsOf(opckit::AddressSpace& space, const std::u16string& channel) {
    auto access = space.access();
    std::u16string path = channel;
    path += u'.';
    path += product::kMeasureLeaf;
    const opckit::Tag* leaf = access.findLeaf(path);
    if (!leaf) {
        return {};
    }
    const VARIANT& v = access.value(*leaf);
    std::u16string text = v.vt == VT_BSTR ? win::bstrText(v.bstrVal) : std::u16string();
    const auto first = text.find_first_not_of(u' ');
    const auto last = text.find_last_not_of(u' ');
    return first == std::u16string::npos ? std::u16string() : text.substr(first, last - first + 1);
}

const char* communicationMessage(bool usb, bool lost) {
    if (usb) {
        return lost ? "the USB device is lost" : "the USB device is back";
    }
    return lost ? "the device does not answer" : "the device answers again";
}

// The host of "192.0.2.7:50412" or "[2001:db8::7]:50412".
std::string hostOf(const std::string& peer) {
    if (!peer.empty() && peer.front() == '[') {
        auto end = peer.find(']');
        return end == std::string::npos ? std::string() : peer.substr(1, end - 1);
    }
    return peer.substr(0, peer.rfind(':'));
}

}  // namespace

void ServerCore::watchConditions(bool ownThread) {
    watcher_ = std::make_unique<ConditionWatcher>(space_.keepJournal(), [this] {
        if (wake_) {
            wake_();
        }
    });
    watcherThreaded_ = ownThread;
    if (ownThread) {
        watcher_->start();
    }
}

void ServerCore::applyConditionChanges() {
    if (!watcher_) {
        return;
    }
    if (!watcherThreaded_) {
        watcher_->poll();
    }
    for (const ConditionChange& change : watcher_->take()) {
        const bool range = change.kind == ConditionChange::Kind::Range;
        const std::string source = toUtf8(change.source);
        Condition fresh;
        fresh.id = NodeId::string(kItemNamespace, source + (range ? "#Range" : "#Communication"));
        fresh.type = range ? id::ExclusiveLimitAlarmType : id::SystemOffNormalAlarmType;
        fresh.source = NodeId::string(kItemNamespace, source);
        fresh.sourceName = source;
        fresh.name = range ? "Range" : "Communication";
        fresh.severity = range ? kRangeSeverity : kCommunicationSeverity;
        Condition& c = conditions_.add(std::move(fresh));
        std::string message = communicationMessage(change.usb, change.active);
        const bool limitMoved = range && c.active && change.active && c.limit != change.limit;
        if (range) {
            c.lowLimit = change.low;
            c.highLimit = change.high;
            c.limit = change.limit;
            c.units = unitsOf(space_, change.source);
            message = rangeMessage(change, toUtf8(c.units));
        }
        const bool due = limitMoved ? conditions_.restate(c, message, change.time)
                                    : conditions_.setActive(c, change.active, message, change.time);
        if (!due) {
            continue;
        }
        // The folders above the source hear it too: a channel's reaches its remote device's.
        raiseEvent(c.event(nowDateTime()), c.source);
    }
}

bool ServerCore::mayChangeAlarms(const Request& r) const {
    return r.session->identity != "anonymous" || isLoopbackHost(hostOf(r.channel.peer()));
}

namespace {

// The methods a condition answers, the count of their arguments (an EventId and a comment, or
// none) and what the log says of a call that changed it.
struct ConditionMethod {
    std::uint32_t method;
    std::size_t arguments;
    const char* done;
};
constexpr ConditionMethod kConditionMethods[] = {
    {id::Acknowledge, 2, "acknowledged"}, {id::Confirm, 2, "confirmed"},
    {id::AddComment, 2, "commented on"},  {id::Enable, 0, "enabled"},
    {id::Disable, 0, "disabled"},
};

}  // namespace

CallMethodResult ServerCore::conditionMethod(Request& r, Condition& c, const CallMethodRequest& m) {
    CallMethodResult result;
    const ConditionMethod* found = nullptr;
    for (const ConditionMethod& row : kConditionMethods) {
        if (m.methodId.isNs0(row.method)) {
            found = &row;
        }
    }
    if (!found) {
        result.status = kBadMethodInvalid;
        return result;
    }
    const std::vector<Variant>& in = m.inputArguments;
    if (in.size() != found->arguments) {
        result.status = in.size() < found->arguments ? kBadArgumentsMissing : kBadTooManyArguments;
        return result;
    }
    std::string eventId;
    LocalizedText comment;
    if (found->arguments == 2) {
        const bool idFits = in[0].mask == id::ByteString;
        const bool commentFits = in[1].mask == id::LocalizedText;
        if (!idFits || !commentFits) {
            result.inputArgumentResults = {idFits ? kGood : kBadTypeMismatch,
                                           commentFits ? kGood : kBadTypeMismatch};
            result.status = kBadInvalidArgument;
            return result;
        }
        Decoder idBytes(in[0].payload), commentText(in[1].payload);
        eventId = idBytes.byteString();
        comment = commentText.localizedText();
    }
    if (!mayChangeAlarms(r)) {
        result.status = kBadUserAccessDenied;
        return result;
    }
    const DateTime now = nowDateTime();
    const std::string& user = r.session->user;
    switch (found->method) {
        case id::Acknowledge:
            result.status = conditions_.acknowledge(c, eventId, comment, user, now);
            break;
        case id::Confirm:
            result.status = conditions_.confirm(c, eventId, comment, user, now);
            break;
        case id::AddComment:
            result.status = conditions_.addComment(c, eventId, comment, user, now);
            break;
        case id::Enable:
            result.status = conditions_.enable(c, now);
            break;
        default:
            result.status = conditions_.disable(c, now);
            break;
    }
    if (result.status == kGood) {
        tlog::info("OPC UA: %s %s %s", tlog::outside(user).c_str(), found->done,
                   tlog::outside(c.id.text).c_str());
        // The disable's own event is the last a disabled condition raises.
        raiseEvent(c.event(now), c.source);
    }
    return result;
}

}  // namespace serving::opcua
