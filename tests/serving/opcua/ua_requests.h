// Requests and answers of the view and attribute services as the analog, diagnostics and
// condition tests write and read them: Read bodies, Browse bodies, the references of a
// BrowseResult, a DataValue decoded with its Variant kept encoded. Plain functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "serving/opcua/ua_binary.h"

namespace serving::opcua::test {

// A BrowseRequest body: each node in `direction` (0 forward, 1 inverse, 2 both) along
// `referenceType` and its subtypes, every reference, the whole result mask.
inline std::string browseBody(const std::vector<NodeId>& nodes, std::int32_t direction,
                              std::uint32_t referenceType) {
    std::string body;
    Encoder e(body);
    e.nodeId(NodeId());
    e.dateTime(0);
    e.u32(0);
    e.u32(0);
    e.i32(static_cast<std::int32_t>(nodes.size()));
    for (const NodeId& node : nodes) {
        e.nodeId(node);
        e.i32(direction);
        e.nodeId(NodeId(0, referenceType));
        e.boolean(true);
        e.u32(0);
        e.u32(63);
    }
    return body;
}

// A CreateSubscription body: `interval` ms, a lifetime of 30 and a keep-alive of 3 intervals.
inline std::string subscriptionBody(double interval = 100) {
    std::string body;
    Encoder e(body);
    e.f64(interval);
    e.u32(30);
    e.u32(3);
    e.u32(0);
    e.boolean(true);
    e.byte(0);
    return body;
}

// A CreateMonitoredItems body: `attribute` of each node, reporting, sampled every 50 ms with
// `filter`, a queue of one, client handles 1, 2, ... in order.
inline std::string monitorBody(std::uint32_t subscription, const std::vector<NodeId>& nodes,
                               std::uint32_t attribute = kAttrValue,
                               const ExtensionObject& filter = {}) {
    std::string body;
    Encoder e(body);
    e.u32(subscription);
    e.i32(kTsBoth);
    e.i32(static_cast<std::int32_t>(nodes.size()));
    std::uint32_t handle = 1;
    for (const NodeId& node : nodes) {
        e.nodeId(node);
        e.u32(attribute);
        e.nullString();
        e.u16(0);
        e.nullString();
        e.i32(2);
        e.u32(handle++);
        e.f64(50);
        e.extensionObject(filter);
        e.u32(1);
        e.boolean(true);
    }
    return body;
}

// A ReadRequest body: each node's attribute, source timestamps, no index range.
inline std::string readBody(const std::vector<std::pair<NodeId, std::uint32_t>>& items) {
    std::string body;
    Encoder e(body);
    e.f64(0);
    e.i32(kTsSource);
    e.i32(static_cast<std::int32_t>(items.size()));
    for (const auto& [node, attribute] : items) {
        e.nodeId(node);
        e.u32(attribute);
        e.nullString();
        e.u16(0);
        e.nullString();
    }
    return body;
}

struct BrowsedReference {
    NodeId target;
    QualifiedName browseName;
    NodeId referenceType;
    bool forward = true;
    NodeId typeDefinition;
};

// The references of the next BrowseResult in `d`, with its status.
inline std::vector<BrowsedReference> browseResult(Decoder& d, StatusCode& status) {
    status = d.status();
    d.byteString();
    std::vector<BrowsedReference> out(d.arrayLength(1));
    for (BrowsedReference& r : out) {
        r.referenceType = d.nodeId();
        r.forward = d.boolean();
        r.target = d.expandedNodeId();
        r.browseName = d.qualifiedName();
        d.localizedText();
        d.i32();
        r.typeDefinition = d.expandedNodeId();
    }
    return out;
}

// A DataValue as a client decodes it, its value kept as the encoded Variant.
inline DataValue dataValueAt(Decoder& d) {
    DataValue dv;
    const std::uint8_t mask = d.byte();
    dv.hasValue = mask & 1;
    if (mask & 1) {
        const std::uint8_t* start = d.cursor();
        dv.value.mask = *start;
        d.skipVariant();
        dv.value.payload.assign(reinterpret_cast<const char*>(start + 1),
                                reinterpret_cast<const char*>(d.cursor()));
    }
    if (mask & 2)
        dv.status = d.status();
    if (mask & 4)
        dv.sourceTimestamp = d.dateTime();
    if (mask & 8)
        dv.serverTimestamp = d.dateTime();
    return dv;
}

}  // namespace serving::opcua::test
