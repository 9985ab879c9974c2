/*
 * Keeps a ring in which one running count, head_, numbers the writes, and a sequence modulo the
 * capacity picks the slot. record fills the slot at head_ and then advances it, while each cursor
 * holds its own next_; take compares the two to tell unread entries from overwritten ones. Slots
 * and head_ are touched under mutex_, but the consumer count is an atomic that record checks
 * before locking. A cursor refers to its journal, so it must be destroyed first.
 */
#include "platform/opckit/change_journal.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace opckit {

// Mirrors the switch in record: a date travels in number.r8, and an entry stored as VT_EMPTY comes
// back as an empty variant. A cut text yields just the units kept.
win::OwnedVariant JournalEntry::value() const {
    win::OwnedVariant out;
    switch (vt) {
        case VT_R4:
            out.vt = VT_R4;
            out.fltVal = number.r4;
            break;
        case VT_R8:
            out.vt = VT_R8;
            out.dblVal = number.r8;
            break;
        case VT_DATE:
            out.vt = VT_DATE;
            out.date = number.r8;
            break;
        case VT_UI8:
            out.vt = VT_UI8;
            out.ullVal = number.ui8;
            break;
        case VT_BSTR:
            out = win::OwnedVariant(std::u16string_view(text, textLength));
            break;
        default:
            break;
    }
    return out;
}

JournalCursor::~JournalCursor() {
    journal_.close();
}

std::uint64_t JournalCursor::take(std::vector<JournalEntry>& out, std::size_t max) {
    std::lock_guard<std::mutex> lock(journal_.mutex_);
    const std::uint64_t head = journal_.head_;
    const std::uint64_t capacity = journal_.capacity_;
    std::uint64_t lost = 0;
    // With capacity 4, head 10 and next_ 3, seven entries are unread but the ring holds 6 to 9, so
    // 3 are lost and reading resumes at 6.
    if (head - next_ > capacity) {
        lost = head - capacity - next_;
        next_ = head - capacity;
        journal_.lost_.fetch_add(lost, std::memory_order_relaxed);
    }
    const std::uint64_t count = std::min<std::uint64_t>(head - next_, max);
    out.reserve(out.size() + count);
    for (std::uint64_t i = 0; i < count; ++i) {
        out.push_back(journal_.ring_[(next_ + i) % capacity]);
    }
    next_ += count;
    return lost;
}

std::uint64_t JournalCursor::pending() const {
    std::lock_guard<std::mutex> lock(journal_.mutex_);
    return std::min<std::uint64_t>(journal_.head_ - next_, journal_.capacity_);
}

// At least one slot, because the slot index is taken modulo the capacity.
ChangeJournal::ChangeJournal(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

ChangeJournal::~ChangeJournal() = default;

std::unique_ptr<JournalCursor> ChangeJournal::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ring_) {
        ring_.reset(new JournalEntry[capacity_]);
    }
    // Raised after the ring exists, so a writer that sees active() true has a slot to fill.
    consumers_.fetch_add(1, std::memory_order_acq_rel);
    return std::unique_ptr<JournalCursor>(new JournalCursor(*this, head_));
}

// Leaves the ring allocated, so a write already past its active() check still has its slot.
void ChangeJournal::close() {
    consumers_.fetch_sub(1, std::memory_order_acq_rel);
}

std::uint64_t ChangeJournal::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return head_;
}

void ChangeJournal::recordValue(const Tag& leaf, const VARIANT& value, WORD quality,
                                std::int64_t time) {
    record(leaf, value, quality, time, JournalEntry::kValue);
}

void ChangeJournal::recordQuality(const Tag& leaf, const VARIANT& kept, WORD quality,
                                  std::int64_t time) {
    record(leaf, kept, quality, time, JournalEntry::kQuality);
}

void ChangeJournal::record(const Tag& leaf, const VARIANT& value, WORD quality, std::int64_t time,
                           JournalEntry::Kind kind) {
    if (!active()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    JournalEntry& entry = ring_[head_ % capacity_];
    entry.leaf = &leaf;
    entry.time = time;
    entry.sequence = head_;
    entry.vt = value.vt;
    entry.quality = quality;
    entry.kind = kind;
    entry.textLength = 0;
    entry.textCut = false;
    // Clears all eight bytes, since a VT_R4 overwrites four and the reused slot may hold an older
    // number.
    entry.number.ui8 = 0;
    switch (value.vt) {
        case VT_R4:
            entry.number.r4 = value.fltVal;
            break;
        case VT_R8:
            entry.number.r8 = value.dblVal;
            break;
        case VT_DATE:
            entry.number.r8 = value.date;
            break;
        case VT_UI8:
            entry.number.ui8 = value.ullVal;
            break;
        case VT_BSTR: {
            // A null BSTR counts as empty text; 70 units are kept as 64 with textCut set.
            const std::size_t length = value.bstrVal ? SysStringLen(value.bstrVal) : 0;
            const std::size_t kept = std::min(length, JournalEntry::kTextUnits);
            if (kept > 0) {
                std::memcpy(entry.text, value.bstrVal, kept * sizeof(char16_t));
            }
            entry.textLength = static_cast<std::uint16_t>(kept);
            entry.textCut = kept < length;
            break;
        }
        default:
            // Other types lose their value, but the entry still records the quality and time.
            entry.vt = VT_EMPTY;
            break;
    }
    ++head_;
}

}  // namespace opckit
