// EventFilter decoding, checks and evaluation. Operands compare by the standard's implicit
// conversions that matter for event fields: numbers of any width (and Booleans as 0 and 1)
// compare by value, texts by their characters, node ids and byte strings by equality.
#include "serving/opcua/ua_event_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "serving/opcua/ua_call_types.h"

namespace serving::opcua {

namespace {

// Beyond these a filter costs more per event than any client needs.
constexpr std::size_t kMaxSelectClauses = 128;
constexpr std::size_t kMaxWhereElements = 64;

SimpleAttributeOperand decodeSimpleOperand(Decoder& d) {
    SimpleAttributeOperand op;
    op.typeDefinitionId = d.nodeId();
    op.browsePath.resize(d.arrayLength(6));
    for (auto& q : op.browsePath) {
        q = d.qualifiedName();
    }
    op.attributeId = d.u32();
    op.indexRange = d.string();
    return op;
}

FilterOperand decodeOperand(const ExtensionObject& eo) {
    FilterOperand op;
    if (eo.encoding != 1 || eo.typeId.ns != 0 || eo.typeId.kind != NodeId::Kind::Numeric) {
        return op;
    }
    Decoder d(eo.body);
    switch (eo.typeId.numeric) {
        case enc::ElementOperand:
            op.kind = FilterOperand::Kind::Element;
            op.element = d.u32();
            break;
        case enc::LiteralOperand:
            op.kind = FilterOperand::Kind::Literal;
            op.literal = decodeVariant(d);
            break;
        case enc::AttributeOperand:
            op.kind = FilterOperand::Kind::Attribute;
            break;
        case enc::SimpleAttributeOperand:
            op.kind = FilterOperand::Kind::SimpleAttribute;
            op.attribute = decodeSimpleOperand(d);
            break;
        default:
            break;
    }
    return op;
}

bool isConditionField(const SimpleAttributeOperand& op) {
    return op.attributeId == kAttrNodeId && op.browsePath.empty();
}

StatusCode checkOperand(const SimpleAttributeOperand& op) {
    const NodeId& t = op.typeDefinitionId;
    if (t.ns != 0 || t.kind != NodeId::Kind::Numeric || !isEventType(t.numeric)) {
        return kBadTypeDefinitionInvalid;
    }
    if (isConditionField(op)) {
        return isEventSubtype(t.numeric, id::ConditionType) ? kGood : kBadAttributeIdInvalid;
    }
    if (op.attributeId != kAttrValue) {
        return kBadAttributeIdInvalid;
    }
    if (op.browsePath.empty()) {
        return kBadBrowseNameInvalid;
    }
    for (const auto& q : op.browsePath) {
        if (q.name.empty()) {
            return kBadBrowseNameInvalid;
        }
    }
    if (!op.indexRange.empty()) {
        return kBadIndexRangeInvalid;
    }
    return kGood;
}

Variant fieldOf(const SimpleAttributeOperand& op, const Event& e) {
    const std::uint32_t type = op.typeDefinitionId.numeric;
    // BaseEventType names a field of whatever event has it.
    if (type != id::BaseEventType && !isEventSubtype(e.type, type)) {
        return {};
    }
    if (isConditionField(op)) {
        return e.conditionId.isNull() ? Variant{} : Variant::nodeId(e.conditionId);
    }
    std::string path;
    for (const auto& q : op.browsePath) {
        if (q.ns != 0) {
            return {};
        }
        if (!path.empty()) {
            path += '/';
        }
        path += q.name;
    }
    return e.field(path);
}

// The arity of each operator, and whether it is evaluated at all.
struct OperatorRule {
    std::size_t minOperands;
    std::size_t maxOperands;
    bool supported;
};

OperatorRule ruleOf(std::int32_t op) {
    switch (op) {
        case kOpIsNull:
        case kOpNot:
        case kOpOfType:
            return {1, 1, true};
        case kOpBetween:
            return {3, 3, true};
        case kOpInList:
            return {2, kMaxWhereElements, true};
        case kOpInView:
            return {1, 1, false};
        case kOpRelatedTo:
            return {6, 6, false};
        default:
            return {2, 2, true};
    }
}

// A comparable value: null, a number (exact when integral), a text, a byte string, a node id.
struct Value {
    enum class Kind { Null, Number, Text, Bytes, Node } kind = Kind::Null;
    bool exact = false;
    std::int64_t integer = 0;
    double number = 0;
    bool boolean = false;  // a Boolean, as the number 0 or 1
    bool isBoolean = false;
    std::string text;
    NodeId node;

    static Value of(std::int64_t v) {
        Value out;
        out.kind = Kind::Number;
        out.exact = true;
        out.integer = v;
        out.number = static_cast<double>(v);
        return out;
    }
    static Value of(double v) {
        Value out;
        out.kind = Kind::Number;
        out.number = v;
        return out;
    }
    static Value truth(bool v) {
        Value out = of(std::int64_t(v));
        out.isBoolean = true;
        out.boolean = v;
        return out;
    }
    bool isTrue() const { return isBoolean && boolean; }
};

Value valueOf(const Variant& v) {
    if (v.isNull() || (v.mask & 0xC0) != 0) {
        return {};
    }
    Value out;
    try {
        Decoder d(v.payload);
        switch (v.type()) {
            case id::Boolean:
                return Value::truth(d.boolean());
            case 2:
                return Value::of(std::int64_t(static_cast<std::int8_t>(d.byte())));
            case id::Byte:
                return Value::of(std::int64_t(d.byte()));
            case 4:
                return Value::of(std::int64_t(static_cast<std::int16_t>(d.u16())));
            case id::UInt16:
                return Value::of(std::int64_t(d.u16()));
            case id::Int32:
                return Value::of(std::int64_t(d.i32()));
            case id::UInt32:
            case id::StatusCode:
                return Value::of(std::int64_t(d.u32()));
            case 8:
            case id::DateTime:
                return Value::of(d.i64());
            case id::UInt64: {
                auto u = static_cast<std::uint64_t>(d.i64());
                return u > std::uint64_t(INT64_MAX) ? Value::of(static_cast<double>(u))
                                                    : Value::of(std::int64_t(u));
            }
            case id::Float:
                return Value::of(double(d.f32()));
            case id::Double:
                return Value::of(d.f64());
            case id::String:
                out.kind = Value::Kind::Text;
                out.text = d.string();
                return out;
            case id::LocalizedText:
                out.kind = Value::Kind::Text;
                out.text = d.localizedText().text;
                return out;
            case id::QualifiedName:
                out.kind = Value::Kind::Text;
                out.text = d.qualifiedName().name;
                return out;
            case id::ByteString:
                out.kind = Value::Kind::Bytes;
                out.text = d.byteString();
                return out;
            case id::NodeId:
                out.kind = Value::Kind::Node;
                out.node = d.nodeId();
                return out;
            default:
                return {};
        }
    } catch (const DecodeError&) {
        return {};  // a literal cut short compares with nothing
    }
}

// Whether `text` matches the Like `pattern`: '%' any run, '_' one character, "[...]" one of a
// set (with ranges, "[^...]" none of it); "[%]" is a literal '%'.
bool like(std::u16string_view text, std::u16string_view pattern) {
    // Where the last '%' stood, to try it against one character more on a mismatch.
    std::size_t t = 0, p = 0, starP = std::u16string_view::npos, starT = 0;
    auto oneMatches = [&](std::size_t& at, char16_t c) {  // the element at `at`, moved past it
        if (pattern[at] == u'_') {
            ++at;
            return true;
        }
        if (pattern[at] != u'[') {
            return pattern[at++] == c;
        }
        std::size_t k = at + 1;
        const bool negated = k < pattern.size() && pattern[k] == u'^';
        k += negated;
        bool in = false;
        for (bool first = true; k < pattern.size() && (first || pattern[k] != u']');
             first = false) {
            if (k + 2 < pattern.size() && pattern[k + 1] == u'-' && pattern[k + 2] != u']') {
                in |= pattern[k] <= c && c <= pattern[k + 2];
                k += 3;
            } else {
                in |= pattern[k++] == c;
            }
        }
        if (k >= pattern.size()) {  // no closing bracket: the '[' stands for itself
            return pattern[at++] == c;
        }
        at = k + 1;
        return in != negated;
    };
    while (t < text.size()) {
        std::size_t next = p;
        if (p < pattern.size() && pattern[p] == u'%') {
            starP = ++p;
            starT = t;
        } else if (p < pattern.size() && oneMatches(next, text[t])) {
            p = next;
            ++t;
        } else if (starP != std::u16string_view::npos) {
            p = starP;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'%') {
        ++p;
    }
    return p == pattern.size();
}

// The value as the built-in type `type` would hold it (the Cast operator); null when it has
// no such form.
Value cast(const Value& v, const Value& type) {
    if (type.kind != Value::Kind::Node || type.node.ns != 0 ||
        type.node.kind != NodeId::Kind::Numeric) {
        return {};
    }
    struct Bounds {
        std::uint32_t type;
        double low, high;
    };
    static constexpr Bounds kIntegers[] = {
        {2, -128, 127},
        {id::Byte, 0, 255},
        {4, -32768, 32767},
        {id::UInt16, 0, 65535},
        {id::Int32, -2147483648.0, 2147483647.0},
        {id::UInt32, 0, 4294967295.0},
        {8, -9223372036854775808.0, 9223372036854775807.0},
        {id::UInt64, 0, 18446744073709551615.0},
    };
    const std::uint32_t to = type.node.numeric;
    double number = v.number;
    bool isNumber = v.kind == Value::Kind::Number;
    if (v.kind == Value::Kind::Text && to != id::String && to != id::LocalizedText) {
        char* end = nullptr;
        number = std::strtod(v.text.c_str(), &end);
        isNumber = !v.text.empty() && end == v.text.c_str() + v.text.size();
        if (to == id::Boolean && (v.text == "true" || v.text == "false")) {
            return Value::truth(v.text == "true");
        }
    }
    if (to == id::Boolean) {
        return isNumber ? Value::truth(number != 0) : Value{};
    }
    if (to == id::Float || to == id::Double) {
        return isNumber ? Value::of(number) : Value{};
    }
    for (const Bounds& b : kIntegers) {
        if (b.type != to) {
            continue;
        }
        if (v.kind == Value::Kind::Number && v.exact) {
            return v.number >= b.low && v.number <= b.high ? Value::of(v.integer) : Value{};
        }
        const double rounded = std::round(number);  // halves away from zero
        if (!isNumber || rounded != rounded || rounded < b.low || rounded > b.high) {
            return {};
        }
        return Value::of(static_cast<std::int64_t>(rounded));
    }
    if (to == id::String || to == id::LocalizedText) {
        if (v.kind == Value::Kind::Text) {
            return v;
        }
        if (v.kind != Value::Kind::Number) {
            return {};
        }
        Value out;
        out.kind = Value::Kind::Text;
        if (v.isBoolean) {
            out.text = v.boolean ? "true" : "false";
        } else if (v.exact) {
            out.text = std::to_string(v.integer);
        } else {
            char text[32];
            std::snprintf(text, sizeof text, "%.17g", v.number);
            out.text = text;
        }
        return out;
    }
    return to == id::NodeId && v.kind == Value::Kind::Node ? v : Value{};
}

// -1, 0, 1, or 2 when the two do not compare.
int compare(const Value& a, const Value& b) {
    if (a.kind != b.kind || a.kind == Value::Kind::Null) {
        return 2;
    }
    switch (a.kind) {
        case Value::Kind::Number:
            if (a.exact && b.exact) {
                return a.integer < b.integer ? -1 : a.integer > b.integer;
            }
            if (a.number != a.number || b.number != b.number) {
                return 2;  // NaN
            }
            return a.number < b.number ? -1 : a.number > b.number;
        case Value::Kind::Text:
            return a.text < b.text ? -1 : a.text > b.text;
        case Value::Kind::Bytes:
            return a.text == b.text ? 0 : 2;
        case Value::Kind::Node:
            return a.node == b.node ? 0 : 2;
        default:
            return 2;
    }
}

class Evaluation {
  public:
    Evaluation(const EventFilter& f, const Event& e) : f_(f), e_(e), done_(f.whereClause.size()) {}

    // Each element once, however many others name it.
    Value element(std::size_t i) {
        if (!done_[i]) {
            done_[i] = evaluate(i);
        }
        return *done_[i];
    }

  private:
    Value evaluate(std::size_t i) {
        const ContentFilterElement& el = f_.whereClause[i];
        auto at = [&](std::size_t k) { return operand(el.operands[k]); };
        switch (el.filterOperator) {
            case kOpEquals:
                return Value::truth(compare(at(0), at(1)) == 0);
            case kOpIsNull:
                return Value::truth(at(0).kind == Value::Kind::Null);
            case kOpGreaterThan:
                return Value::truth(compare(at(0), at(1)) == 1);
            case kOpLessThan:
                return Value::truth(compare(at(0), at(1)) == -1);
            case kOpGreaterThanOrEqual: {
                int c = compare(at(0), at(1));
                return Value::truth(c == 0 || c == 1);
            }
            case kOpLessThanOrEqual: {
                int c = compare(at(0), at(1));
                return Value::truth(c == 0 || c == -1);
            }
            case kOpNot:
                return Value::truth(!at(0).isTrue());
            case kOpBetween: {
                Value v = at(0);
                int low = compare(v, at(1)), high = compare(v, at(2));
                return Value::truth((low == 0 || low == 1) && (high == 0 || high == -1));
            }
            case kOpInList: {
                Value v = at(0);
                for (std::size_t k = 1; k < el.operands.size(); ++k) {
                    if (compare(v, at(k)) == 0) {
                        return Value::truth(true);
                    }
                }
                return Value::truth(false);
            }
            case kOpAnd:
                return Value::truth(at(0).isTrue() && at(1).isTrue());
            case kOpOr:
                return Value::truth(at(0).isTrue() || at(1).isTrue());
            case kOpOfType: {
                Value t = at(0);
                return Value::truth(t.kind == Value::Kind::Node && t.node.ns == 0 &&
                                    isEventSubtype(e_.type, t.node.numeric));
            }
            case kOpLike: {
                Value v = at(0), pattern = at(1);
                std::u16string text, wanted;
                return Value::truth(v.kind == Value::Kind::Text &&
                                    pattern.kind == Value::Kind::Text && fromUtf8(v.text, text) &&
                                    fromUtf8(pattern.text, wanted) && like(text, wanted));
            }
            case kOpCast:
                return cast(at(0), at(1));
            case kOpBitwiseAnd:
            case kOpBitwiseOr: {
                Value a = at(0), b = at(1);
                if (a.kind != Value::Kind::Number || !a.exact || b.kind != Value::Kind::Number ||
                    !b.exact) {
                    return {};
                }
                return Value::of(el.filterOperator == kOpBitwiseAnd ? a.integer & b.integer
                                                                    : a.integer | b.integer);
            }
            default:
                return {};
        }
    }

    Value operand(const FilterOperand& op) {
        switch (op.kind) {
            case FilterOperand::Kind::Element:
                return element(op.element);  // checked to point further down the list
            case FilterOperand::Kind::Literal:
                return valueOf(op.literal);
            case FilterOperand::Kind::SimpleAttribute:
                return valueOf(fieldOf(op.attribute, e_));
            default:
                return {};
        }
    }

    const EventFilter& f_;
    const Event& e_;
    std::vector<std::optional<Value>> done_;
};

FilterElementResult checkElement(const EventFilter& f, std::size_t i) {
    const ContentFilterElement& el = f.whereClause[i];
    FilterElementResult r;
    if (el.filterOperator < kOpEquals || el.filterOperator > kOpBitwiseOr) {
        r.status = kBadFilterOperatorInvalid;
        return r;
    }
    OperatorRule rule = ruleOf(el.filterOperator);
    if (!rule.supported) {
        r.status = kBadFilterOperatorUnsupported;
        return r;
    }
    if (el.operands.size() < rule.minOperands || el.operands.size() > rule.maxOperands) {
        r.status = kBadFilterOperandCountMismatch;
        return r;
    }
    bool bad = false;
    for (const auto& op : el.operands) {
        StatusCode s = kGood;
        switch (op.kind) {
            case FilterOperand::Kind::Element:
                // Only forward: the list cannot loop.
                if (op.element <= i || op.element >= f.whereClause.size()) {
                    s = kBadFilterOperandInvalid;
                }
                break;
            case FilterOperand::Kind::Literal:
                break;
            case FilterOperand::Kind::SimpleAttribute:
                s = checkOperand(op.attribute);
                break;
            default:
                s = kBadFilterOperandInvalid;
                break;
        }
        if (el.filterOperator == kOpOfType) {
            Value t = op.kind == FilterOperand::Kind::Literal ? valueOf(op.literal) : Value{};
            if (t.kind != Value::Kind::Node || t.node.ns != 0 ||
                t.node.kind != NodeId::Kind::Numeric || !isEventType(t.node.numeric)) {
                s = kBadFilterOperandInvalid;
            }
        }
        r.operandResults.push_back(s);
        bad |= s != kGood;
    }
    if (bad) {
        r.status = kBadFilterOperandInvalid;
    } else {
        r.operandResults.clear();
    }
    return r;
}

}  // namespace

EventFilter decodeEventFilter(const std::string& body) {
    Decoder d(body);
    EventFilter f;
    f.selectClauses.resize(d.arrayLength(11));
    for (auto& s : f.selectClauses) {
        s = decodeSimpleOperand(d);
    }
    f.whereClause.resize(d.arrayLength(8));
    for (auto& el : f.whereClause) {
        el.filterOperator = d.i32();
        el.operands.resize(d.arrayLength(3));
        for (auto& op : el.operands) {
            op = decodeOperand(d.extensionObject());
        }
    }
    return f;
}

bool EventFilterResult::allGood() const {
    return std::all_of(selectResults.begin(), selectResults.end(),
                       [](StatusCode s) { return s == kGood; }) &&
           std::all_of(whereResults.begin(), whereResults.end(),
                       [](const FilterElementResult& r) { return r.status == kGood; });
}

EventFilterResult checkEventFilter(const EventFilter& f) {
    EventFilterResult r;
    if (f.selectClauses.empty() || f.selectClauses.size() > kMaxSelectClauses ||
        f.whereClause.size() > kMaxWhereElements) {
        r.status = kBadEventFilterInvalid;
        return r;
    }
    bool anySelected = false;
    for (const auto& s : f.selectClauses) {
        r.selectResults.push_back(checkOperand(s));
        anySelected |= r.selectResults.back() == kGood;
    }
    for (std::size_t i = 0; i < f.whereClause.size(); ++i) {
        r.whereResults.push_back(checkElement(f, i));
    }
    if (!anySelected) {
        r.status = kBadEventFilterInvalid;
    } else if (std::any_of(r.whereResults.begin(), r.whereResults.end(),
                           [](const FilterElementResult& e) { return e.status != kGood; })) {
        r.status = kBadMonitoredItemFilterInvalid;
    }
    return r;
}

std::string encodeFilterResult(const EventFilterResult& r) {
    auto anyBad = [](const auto& list, auto status) {
        return std::any_of(list.begin(), list.end(),
                           [&](const auto& x) { return status(x) != kGood; });
    };
    std::string body;
    Encoder e(body);
    if (anyBad(r.selectResults, [](StatusCode s) { return s; })) {
        e.statusArray(r.selectResults);
    } else {
        e.i32(0);
    }
    e.emptyDiagnostics();
    if (anyBad(r.whereResults, [](const FilterElementResult& x) { return x.status; })) {
        e.i32(static_cast<std::int32_t>(r.whereResults.size()));
        for (const auto& el : r.whereResults) {
            e.status(el.status);
            e.statusArray(el.operandResults);
            e.emptyDiagnostics();
        }
    } else {
        e.i32(0);
    }
    e.emptyDiagnostics();
    return body;
}

bool passes(const EventFilter& f, const Event& e) {
    if (f.whereClause.empty()) {
        return true;
    }
    return Evaluation(f, e).element(0).isTrue();
}

std::vector<Variant> selectFields(const EventFilter& f, const Event& e) {
    std::vector<Variant> out;
    out.reserve(f.selectClauses.size());
    for (const auto& s : f.selectClauses) {
        out.push_back(checkOperand(s) == kGood ? fieldOf(s, e) : Variant{});
    }
    return out;
}

}  // namespace serving::opcua
