// The Call service. The only methods a client can call are those of alarms and conditions;
// they change alarm state, never a device. Each is looked up by the object it is called on
// and its method id, its arguments are checked against the types it declares, then it runs.
#include <algorithm>

#include "serving/opcua/ua_services.h"

namespace serving::opcua {

namespace {

// What a method takes: the built-in type of each argument, scalars only.
struct MethodSignature {
    std::uint32_t method;
    std::vector<std::uint8_t> arguments;
};

// The methods declared on ConditionType, called with the type itself as the object.
const std::vector<MethodSignature>& conditionTypeMethods() {
    static const std::vector<MethodSignature> kMethods = {
        {id::ConditionRefresh, {id::UInt32}},
        {id::ConditionRefresh2, {id::UInt32, id::UInt32}},
    };
    return kMethods;
}

// Good, or why the arguments do not fit the signature; a wrong type is told per argument.
StatusCode checkArguments(const MethodSignature& m, const std::vector<Variant>& given,
                          std::vector<StatusCode>& perArgument) {
    if (given.size() < m.arguments.size()) {
        return kBadArgumentsMissing;
    }
    if (given.size() > m.arguments.size()) {
        return kBadTooManyArguments;
    }
    bool wrong = false;
    for (std::size_t i = 0; i < given.size(); ++i) {
        bool fits = given[i].mask == m.arguments[i];
        perArgument.push_back(fits ? kGood : kBadTypeMismatch);
        wrong |= !fits;
    }
    if (!wrong) {
        perArgument.clear();
    }
    return wrong ? kBadInvalidArgument : kGood;
}

std::uint32_t uint32Argument(const Variant& v) {
    Decoder d(v.payload);
    return d.u32();
}

}  // namespace

void ServerCore::call(Request& r, const CallRequest& q) {
    if (StatusCode s = checkCount(q.methodsToCall.size(), info_.limits.maxNodesPerCall)) {
        return fault(r, s);
    }
    CallResponse out;
    out.results.reserve(q.methodsToCall.size());
    for (const auto& m : q.methodsToCall) {
        out.results.push_back(callMethod(r, m));
    }
    reply(r, out);
}

CallMethodResult ServerCore::callMethod(Request& r, const CallMethodRequest& m) {
    if (Condition* c = conditions_.find(m.objectId)) {
        return conditionMethod(r, *c, m);
    }
    CallMethodResult result;
    const bool onConditionType = m.objectId.isNs0(id::ConditionType);
    if (!onConditionType && !nodes_.resolve(m.objectId)) {
        result.status = kBadNodeIdUnknown;
        return result;
    }
    const auto& methods = conditionTypeMethods();
    auto found = std::find_if(methods.begin(), methods.end(),
                              [&](const MethodSignature& s) { return m.methodId.isNs0(s.method); });
    if (!onConditionType || found == methods.end()) {
        // No other object of this server has a method.
        result.status = kBadMethodInvalid;
        return result;
    }
    result.status = checkArguments(*found, m.inputArguments, result.inputArgumentResults);
    if (result.status != kGood) {
        return result;
    }

    Subscription* s = ownSubscription(r, uint32Argument(m.inputArguments[0]));
    if (!s) {
        result.status = kBadSubscriptionIdInvalid;
        return result;
    }
    std::uint32_t only = 0;
    const bool watchesEvents =
        std::any_of(s->eventItems.begin(), s->eventItems.end(),
                    [&](std::uint32_t id) { return s->items.count(id) != 0; });
    if (found->method == id::ConditionRefresh && !watchesEvents) {
        result.status = kBadNothingToDo;  // no item there to refresh
        return result;
    }
    if (found->method == id::ConditionRefresh2) {
        // Only an item that watches events can be refreshed.
        only = uint32Argument(m.inputArguments[1]);
        auto item = s->items.find(only);
        if (item == s->items.end() || !item->second.eventFilter) {
            result.status = kBadMonitoredItemIdInvalid;
            return result;
        }
    }
    refreshConditions(*s, only);
    return result;
}

}  // namespace serving::opcua
