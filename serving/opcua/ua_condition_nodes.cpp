// Conditions as nodes: each an object of its alarm type whose fields are the instance
// declarations of that type, read from the condition's present state (the values its next
// event would carry), so that a client browsing the condition sees what its events say.
#include <algorithm>

#include "serving/opcua/ua_nodes.h"
#include "serving/opcua/ua_static_nodes.h"

namespace serving::opcua {

namespace {

Node conditionNode(const Condition* c, const StaticNode* declaration = nullptr) {
    Node n;
    n.condition = c;
    n.declaration = declaration;
    return n;
}

// A field or method every condition of the type has, or may have; the refresh methods are the
// type's own.
bool isDeclaration(const StaticNode& n) {
    return n.modellingRule != 0;
}

// The field's browse path within its type, names joined with '/' as events name their fields.
std::string fieldPath(const std::unordered_map<std::uint32_t, const StaticNode*>& byId,
                      const StaticNode& declaration) {
    std::string path = declaration.name;
    for (auto it = byId.find(declaration.parent);
         it != byId.end() && it->second->cls != kClassObjectType;
         it = byId.find(it->second->parent)) {
        path = std::string(it->second->name) + "/" + path;
    }
    return path;
}

// The fields a disabled condition still gives: which condition it is and that it is disabled.
bool givenWhileDisabled(const std::string& path) {
    static const char* const kKept[] = {
        "EventType",          "SourceNode", "SourceName", "ConditionName", "ConditionClassId",
        "ConditionClassName", "BranchId",   "Retain",     "EnabledState",  "EnabledState/Id"};
    return std::find(std::begin(kKept), std::end(kKept), path) != std::end(kKept);
}

}  // namespace

std::vector<const StaticNode*> NodeModel::declarationsBelow(std::uint32_t node) const {
    std::vector<const StaticNode*> out;
    auto it = childrenOf_.find(node);
    if (it != childrenOf_.end()) {
        for (const StaticNode* child : it->second) {
            if (isDeclaration(*child)) {
                out.push_back(child);
            }
        }
    }
    return out;
}

std::vector<const StaticNode*> NodeModel::declarations(std::uint32_t type) const {
    std::vector<const StaticNode*> out;
    for (int guard = 0; guard < 16 && isEventType(type); ++guard) {
        for (const StaticNode* d : declarationsBelow(type)) {
            const bool redeclared = std::any_of(out.begin(), out.end(), [&](const StaticNode* o) {
                return std::string_view(o->name) == d->name;
            });
            if (!redeclared) {
                out.push_back(d);
            }
        }
        auto self = byId_.find(type);
        if (self == byId_.end() || self->second->parentRef != id::HasSubtype) {
            break;
        }
        type = self->second->parent;
    }
    return out;
}

Node NodeModel::resolveCondition(const std::string& text) const {
    const auto hash = text.rfind('#');
    if (!conditions_ || hash == std::string::npos) {
        return {};
    }
    const auto slash = text.find('/', hash);
    const Condition* c = conditions_->find(NodeId::string(kItemNamespace, text.substr(0, slash)));
    if (!c) {
        return {};
    }
    Node n = conditionNode(c);
    std::size_t at = slash;
    while (at != std::string::npos) {
        const auto next = text.find('/', at + 1);
        const std::string name =
            text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        const auto choices =
            n.declaration ? declarationsBelow(n.declaration->id) : declarations(c->type);
        auto found = std::find_if(choices.begin(), choices.end(), [&](const StaticNode* d) {
            return d->cls != kClassMethod && name == d->name;
        });
        if (found == choices.end()) {
            return {};
        }
        n.declaration = *found;
        at = next;
    }
    return n;
}

NodeId NodeModel::conditionNodeId(const Node& n) const {
    if (!n.declaration) {
        return n.condition->id;
    }
    return NodeId::string(kItemNamespace,
                          n.condition->id.text + "/" + fieldPath(byId_, *n.declaration));
}

void NodeModel::conditionReferences(const Node& n, std::vector<Reference>& out) const {
    const Condition& c = *n.condition;
    std::vector<const StaticNode*> below;
    if (!n.declaration) {
        // A USB device unplugged takes its folder, and so the condition's source, away.
        if (Node source = resolve(c.source)) {
            out.push_back({id::HasCondition, false, source});
        }
        below = declarations(c.type);
    } else {
        auto parent = byId_.find(n.declaration->parent);
        const bool topLevel = parent == byId_.end() || parent->second->cls == kClassObjectType;
        out.push_back({n.declaration->parentRef, false,
                       conditionNode(&c, topLevel ? nullptr : parent->second)});
        below = declarationsBelow(n.declaration->id);
    }
    for (const StaticNode* d : below) {
        // A condition's methods are its type's: a client calls them with the condition as the
        // object.
        out.push_back(
            {d->parentRef, true, d->cls == kClassMethod ? Node{d} : conditionNode(&c, d)});
    }
}

void NodeModel::addConditions(const NodeId& source, std::vector<Reference>& out) const {
    if (!conditions_) {
        return;
    }
    for (const Condition* c : conditions_->of(source)) {
        out.push_back({id::HasCondition, true, conditionNode(c)});
    }
}

DataValue NodeModel::conditionValue(const Node& n) const {
    DataValue dv;
    const std::string path = fieldPath(byId_, *n.declaration);
    if (!n.condition->enabled && !givenWhileDisabled(path)) {
        dv.hasValue = false;
        dv.status = kBadConditionDisabled;
        return dv;
    }
    dv.value = n.condition->event(nowDateTime()).field(path);
    dv.sourceTimestamp = n.condition->time;
    return dv;
}

}  // namespace serving::opcua
