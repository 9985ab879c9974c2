// Browse, BrowseNext, TranslateBrowsePathsToNodeIds, RegisterNodes and UnregisterNodes.
#include <algorithm>
#include <cstring>

#include "platform/opckit/ua/ua_services.h"

namespace opckit::ua {

namespace {

// Answers requests that explore the node store: it lists the references of nodes, hands out long
// lists in parts, follows browse paths to their targets and echoes node ids for registration. Each
// handler decodes its whole request first, refuses it through fault if the entry count is over the
// limit, then encodes into the string that begin returned and sends it with respond. A bad single
// entry gets its own status in the results and does not stop the others. The state carried between
// requests is the session's list of continuation points, which browse adds to and browseNext uses
// up. The node store is only read.
struct BrowseDescription {
    NodeId nodeId;
    std::int32_t direction;
    NodeId referenceType;
    bool includeSubtypes;
    std::uint32_t nodeClassMask;
    std::uint32_t resultMask;
};

}  // namespace

void ServerCore::browse(Request& r, Decoder& d) {
    NodeId view = d.nodeId();
    // The view's timestamp and version are not used, but must be read so that the decoder stands
    // at the reference limit that follows them.
    d.dateTime();
    d.u32();
    std::uint32_t maxReferences = d.u32();
    // 17 bytes matches the shortest encoding of one description: 2 + 4 + 2 + 1 + 4 + 4, with both
    // node ids in their two-byte form.
    std::vector<BrowseDescription> descriptions(d.arrayLength(17));
    for (auto& b : descriptions) {
        b.nodeId = d.nodeId();
        b.direction = d.i32();
        b.referenceType = d.nodeId();
        b.includeSubtypes = d.boolean();
        b.nodeClassMask = d.u32();
        b.resultMask = d.u32();
    }
    if (!view.isNull())
        return fault(r, kBadViewIdUnknown);
    if (StatusCode s = checkCount(descriptions.size(), info_.limits.maxNodesPerCall))
        return fault(r, s);

    std::string msg = begin(enc::BrowseResponse, r);
    Encoder e(msg);
    e.i32(static_cast<std::int32_t>(descriptions.size()));
    // Declared outside the loop so that one buffer serves the descriptions in turn.
    std::vector<Reference> refs;
    for (const auto& b : descriptions) {
        Node node = nodes_.resolve(b.nodeId);
        StatusCode status = kGood;
        if (!node)
            status = kBadNodeIdUnknown;
        else if (b.direction < 0 || b.direction > 2)
            status = kBadBrowseDirectionInvalid;
        else if (!b.referenceType.isNull() && !nodes_.isReferenceType(b.referenceType))
            status = kBadReferenceTypeIdInvalid;
        // A failed entry still writes a status, a null continuation point and an empty reference
        // list, because the result count has already been encoded.
        if (status != kGood) {
            e.status(status);
            e.nullString();
            e.i32(0);
            continue;
        }

        nodes_.references(node, refs);
        NodeId typeDef = nodes_.typeDefinition(node);
        std::vector<std::string> matched;
        // Filters one reference and, if it passes, encodes it into a string of its own. The total
        // is therefore known before anything is written, and surplus entries can be stored as
        // finished bytes. Direction 0 keeps forward references, 1 inverse ones and 2 both.
        auto add = [&](std::uint32_t type, bool forward, const NodeId& target, const Node* t) {
            if ((b.direction == 0 && !forward) || (b.direction == 1 && forward))
                return;
            if (!b.referenceType.isNull()) {
                std::uint32_t wanted = b.referenceType.numeric;
                if (type != wanted && !(b.includeSubtypes && nodes_.isSubtypeOf(type, wanted)))
                    return;
            }
            // The type definition comes as an id without a node, so it is looked up here; stored
            // references pass the node they already hold.
            Node tn = t ? *t : nodes_.resolve(target);
            NodeClass cls = nodes_.nodeClass(tn);
            if (b.nodeClassMask != 0 && !(b.nodeClassMask & std::uint32_t(cls)))
                return;
            std::string one;
            Encoder re(one);
            // The layout is fixed, so a field the result mask leaves out is written as a null or
            // zero value, never skipped. The node class has mask bit 4 but is encoded after both
            // names.
            re.nodeId(b.resultMask & 1 ? NodeId(0, type) : NodeId());
            re.boolean(b.resultMask & 2 ? forward : false);
            re.expandedNodeId(target);
            if (b.resultMask & 8) {
                re.qualifiedName(nodes_.browseName(tn));
            } else {
                re.u16(0);
                re.nullString();
            }
            re.localizedText(b.resultMask & 16 ? nodes_.displayName(tn) : LocalizedText{});
            re.i32(b.resultMask & 4 ? std::int32_t(cls) : 0);
            re.expandedNodeId(b.resultMask & 32 ? nodes_.typeDefinition(tn) : NodeId());
            matched.push_back(std::move(one));
        };
        // The type definition passes through the same filters as the other references and, if
        // kept, comes first.
        if (!typeDef.isNull())
            add(id::HasTypeDefinition, true, typeDef, nullptr);
        for (const auto& ref : refs)
            add(ref.type, ref.forward, nodes_.nodeId(ref.target), &ref.target);

        std::size_t send = matched.size();
        std::string cpId;
        // A limit of 0 means unlimited. With 250 matches and a limit of 100, this answer carries
        // 100 and 150 are stored; browseNext then sends 100 and finally 50 with a null
        // continuation point.
        if (maxReferences != 0 && matched.size() > maxReferences) {
            Session& s = *r.session;
            // When the session has no room for another point, only this description fails; a
            // shorter list in the same request can still succeed.
            if (s.continuationPoints.size() >= info_.limits.maxBrowseContinuationPoints) {
                e.status(kBadNoContinuationPoints);
                e.nullString();
                e.i32(0);
                continue;
            }
            send = maxReferences;
            ContinuationPoint cp;
            cp.id.resize(8);
            // The id is the raw bytes of a counter kept by the session. It is only ever compared
            // for equality, so its byte order does not matter.
            std::uint64_t n = s.nextContinuationPoint++;
            std::memcpy(cp.id.data(), &n, 8);
            // Moves the tail out of matched, after which only the first send entries may still be
            // read.
            cp.remaining.assign(std::make_move_iterator(matched.begin() + send),
                                std::make_move_iterator(matched.end()));
            cp.maxReferences = maxReferences;
            cpId = cp.id;
            s.continuationPoints.push_back(std::move(cp));
        }
        e.status(kGood);
        if (cpId.empty())
            e.nullString();
        else
            e.byteString(cpId);
        e.i32(static_cast<std::int32_t>(send));
        // The entries are already encoded, so they are appended straight to the string the encoder
        // writes to, right after their count.
        for (std::size_t i = 0; i < send; ++i)
            msg += matched[i];
    }
    e.i32(0);
    respond(r, msg);
}

void ServerCore::browseNext(Request& r, Decoder& d) {
    // One flag covers the whole request: either the listed points are all released or they are all
    // continued.
    bool release = d.boolean();
    std::vector<std::string> ids(d.arrayLength(4));
    for (auto& id : ids)
        id = d.byteString();
    if (StatusCode s = checkCount(ids.size(), info_.limits.maxNodesPerCall))
        return fault(r, s);

    auto& cps = r.session->continuationPoints;
    std::string msg = begin(enc::BrowseNextResponse, r);
    Encoder e(msg);
    e.i32(static_cast<std::int32_t>(ids.size()));
    for (const auto& id : ids) {
        // Only the points of the calling session are searched, so an id from another session finds
        // nothing of that session's.
        auto it = std::find_if(cps.begin(), cps.end(),
                               [&](const ContinuationPoint& cp) { return cp.id == id; });
        if (it == cps.end()) {
            e.status(kBadContinuationPointInvalid);
            e.nullString();
            e.i32(0);
            continue;
        }
        if (release) {
            cps.erase(it);
            e.status(kGood);
            e.nullString();
            e.i32(0);
            continue;
        }
        // Both values are above zero, since browse stores a point only when a nonzero limit was
        // exceeded. Every call thus makes progress.
        std::size_t send = std::min<std::size_t>(it->maxReferences, it->remaining.size());
        e.status(kGood);
        bool more = send < it->remaining.size();
        // The same id is returned as long as entries remain, and the point can be used again.
        if (more)
            e.byteString(it->id);
        else
            e.nullString();
        e.i32(static_cast<std::int32_t>(send));
        for (std::size_t i = 0; i < send; ++i)
            msg += it->remaining[i];
        // Comes last because it changes what was just read: erasing the point invalidates the
        // iterator and its entries.
        if (more)
            it->remaining.erase(it->remaining.begin(), it->remaining.begin() + send);
        else
            cps.erase(it);
    }
    e.i32(0);
    respond(r, msg);
}

void ServerCore::translateBrowsePaths(Request& r, Decoder& d) {
    struct Element {
        NodeId referenceType;
        bool inverse;
        bool includeSubtypes;
        QualifiedName target;
    };
    struct Path {
        NodeId start;
        std::vector<Element> elements;
    };
    // The minimum of 6 bytes is a two-byte node id plus an array length; the 10 for an element is
    // 2 + 1 + 1 + 6, the last part being an empty qualified name.
    std::vector<Path> paths(d.arrayLength(6));
    for (auto& p : paths) {
        p.start = d.nodeId();
        p.elements.resize(d.arrayLength(10));
        for (auto& el : p.elements) {
            el.referenceType = d.nodeId();
            el.inverse = d.boolean();
            el.includeSubtypes = d.boolean();
            el.target = d.qualifiedName();
        }
    }
    if (StatusCode s = checkCount(paths.size(), info_.limits.maxNodesPerCall))
        return fault(r, s);

    std::string msg = begin(enc::TranslateBrowsePathsToNodeIdsResponse, r);
    Encoder e(msg);
    e.i32(static_cast<std::int32_t>(paths.size()));
    std::vector<Reference> refs;
    for (const auto& p : paths) {
        // Holds the nodes reached so far. Each path element replaces them with the matching
        // targets one reference further on, so a path can end at several nodes.
        std::vector<Node> current;
        StatusCode status = kGood;
        if (Node start = nodes_.resolve(p.start))
            current.push_back(start);
        else
            status = kBadNodeIdUnknown;
        if (status == kGood && p.elements.empty())
            status = kBadNothingToDo;
        for (std::size_t i = 0; status == kGood && i < p.elements.size(); ++i) {
            const Element& el = p.elements[i];
            // Checked when the element is reached, so a path that finds no match earlier reports
            // that instead.
            if (el.target.name.empty()) {
                status = kBadBrowseNameInvalid;
                break;
            }
            std::vector<Node> next;
            for (const Node& n : current) {
                nodes_.references(n, refs);
                for (const auto& ref : refs) {
                    // Skips references that run the wrong way: an element that is not inverse
                    // needs a forward one.
                    if (ref.forward == el.inverse)
                        continue;
                    if (!el.referenceType.isNull()) {
                        std::uint32_t wanted = el.referenceType.numeric;
                        if (ref.type != wanted &&
                            !(el.includeSubtypes && nodes_.isSubtypeOf(ref.type, wanted)))
                            continue;
                    }
                    QualifiedName name = nodes_.browseName(ref.target);
                    if (name.ns == el.target.ns && name.name == el.target.name)
                        next.push_back(ref.target);
                }
            }
            current.swap(next);
            if (current.empty())
                status = kBadNoMatch;
        }
        e.status(status);
        if (status != kGood) {
            e.i32(0);
            continue;
        }
        e.i32(static_cast<std::int32_t>(current.size()));
        for (const Node& n : current) {
            e.expandedNodeId(nodes_.nodeId(n));
            // The largest index marks a path that was followed to its end; partial matches never
            // get here, as they end with a bad status.
            e.u32(0xffffffffu);
        }
    }
    e.i32(0);
    respond(r, msg);
}

void ServerCore::registerNodes(Request& r, Decoder& d) {
    auto ids = d.nodeIdArray();
    if (StatusCode s = checkCount(ids.size(), info_.limits.maxNodesPerCall))
        return fault(r, s);
    // Registered ids are the ids themselves: every lookup is already direct.
    std::string msg = begin(enc::RegisterNodesResponse, r);
    Encoder e(msg);
    e.i32(static_cast<std::int32_t>(ids.size()));
    // The ids go back in request order without a lookup, and nothing is remembered about them.
    for (const auto& id : ids)
        e.nodeId(id);
    respond(r, msg);
}

// Only the entry count is checked, since registerNodes leaves no state to undo.
void ServerCore::unregisterNodes(Request& r, Decoder& d) {
    auto ids = d.nodeIdArray();
    if (StatusCode s = checkCount(ids.size(), info_.limits.maxNodesPerCall))
        return fault(r, s);
    respond(r, begin(enc::UnregisterNodesResponse, r));
}

}  // namespace opckit::ua
