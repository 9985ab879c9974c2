// The change journal of an address space: every write of a leaf (value, quality, time stamp) as
// it happened, for consumers that must see each write and not only the latest value (the history
// recorder, the Sparkplug publisher). The address space owns it and fills it on its write path,
// under its own lock, from any device thread; each consumer (a JournalCursor) reads it from a
// thread of its own.
//
// A writer never waits for a consumer and never allocates: the journal is a ring of fixed-size
// entries, allocated once when the first consumer opens, and a write is one short copy into it
// under a small lock of the journal's own (taken after the address space's lock). A consumer that
// falls behind by more than the ring holds loses the oldest entries it had not read; it is told
// how many, and the journal counts them. With no consumer open, a write costs one atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win/owned_variant.h"

namespace opckit {

class Tag;

// One write of a leaf, copied at the moment it was made.
struct JournalEntry {
    // A text of up to this many UTF-16 code units is kept whole; a longer one is kept cut, with
    // `textCut` set (the system's texts are at most 64: device names, serials, channel names
    // and units).
    static constexpr std::size_t kTextUnits = 64;
    enum Kind : std::uint8_t {
        kValue = 0,    // a value written with its quality and time stamp
        kQuality = 1,  // the quality alone changed; `time` is when, the value is the one kept
    };

    const Tag* leaf = nullptr;   // the written leaf; leaves are never removed
    std::int64_t time = 0;       // FILETIME ticks (100 ns since 1601-01-01 UTC)
    std::uint64_t sequence = 0;  // the position of this entry among all writes journaled
    union {
        float r4;
        double r8;  // VT_R8 and VT_DATE
        std::uint64_t ui8;
    } number{};
    std::uint16_t vt = 0;  // VT_EMPTY, VT_R4, VT_R8, VT_DATE, VT_BSTR or VT_UI8
    std::uint16_t quality = 0;
    std::uint16_t textLength = 0;  // code units kept in `text` (VT_BSTR)
    Kind kind = kValue;
    bool textCut = false;
    char16_t text[kTextUnits];

    // The value as a VARIANT (allocates for a text; call it outside any lock).
    win::OwnedVariant value() const;
};

class ChangeJournal;

// One consumer's place in the journal. Opened at the journal's present end: it sees the writes
// made after it opened. Used by one thread; closing it (destroying it) frees its place.
class JournalCursor {
  public:
    JournalCursor(const JournalCursor&) = delete;
    JournalCursor& operator=(const JournalCursor&) = delete;
    ~JournalCursor();

    // Moves up to `max` entries not yet read into `out` (appended), oldest first, and returns
    // how many it lost since the last take because the ring had overwritten them (the entries
    // that follow a loss are the oldest still held).
    std::uint64_t take(std::vector<JournalEntry>& out, std::size_t max);
    // Entries written and not yet taken (at most the ring's capacity).
    std::uint64_t pending() const;
    // The sequence of the next entry to take: every entry below it was taken or lost.
    std::uint64_t position() const { return next_; }

  private:
    friend class ChangeJournal;
    JournalCursor(ChangeJournal& journal, std::uint64_t next) : journal_(journal), next_(next) {}
    ChangeJournal& journal_;
    std::uint64_t next_;  // the sequence of the next entry to read
};

class ChangeJournal {
  public:
    static constexpr std::size_t kDefaultCapacity = 1u << 16;

    explicit ChangeJournal(std::size_t capacity = kDefaultCapacity);
    ChangeJournal(const ChangeJournal&) = delete;
    ChangeJournal& operator=(const ChangeJournal&) = delete;
    ~ChangeJournal();

    // A new consumer; the ring is allocated at the first one (std::bad_alloc if it cannot be).
    std::unique_ptr<JournalCursor> open();

    // The write path (called by the address space under its lock). Never allocates, never
    // throws; does nothing while no consumer is open.
    bool active() const { return consumers_.load(std::memory_order_acquire) > 0; }
    void recordValue(const Tag& leaf, const VARIANT& value, WORD quality, std::int64_t time);
    void recordQuality(const Tag& leaf, const VARIANT& kept, WORD quality, std::int64_t time);

    // Entries ever written, and entries consumers lost by falling behind (summed over them).
    std::uint64_t written() const;
    std::uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
    std::size_t capacity() const { return capacity_; }

  private:
    friend class JournalCursor;
    void record(const Tag& leaf, const VARIANT& value, WORD quality, std::int64_t time,
                JournalEntry::Kind kind);
    void close();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unique_ptr<JournalEntry[]> ring_;  // guarded by mutex_
    std::uint64_t head_ = 0;                // entries ever written; guarded by mutex_
    std::atomic<int> consumers_{0};
    std::atomic<std::uint64_t> lost_{0};
};

}  // namespace opckit
