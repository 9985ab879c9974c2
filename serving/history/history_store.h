// The history file: every recorded sample of the item leaves in one SQLite database (WAL mode),
// one leaf's samples in compact blocks (block_codec.h), found by item path. The recorder
// (recorder.h) appends samples and flushes them once a second from its own thread; any thread may
// read through the history::Reader interface at the same time. The blocks still open have a lock
// of their own, which a flush holds only while it takes what it writes, never through the
// commit: readers read the file through read-only connections of their own (WAL lets them read
// beside the writer), so a read never waits for a flush. The writing connection has its lock.
// Locks nest in one order only: the writer's, then the leaves', then the idle readers'.
//
// Durability: each flush appends the new bits of every open block to the tail log (tail_log.h)
// and syncs it, so what was appended before the last flush survives a kill or a power loss; the
// blocks old enough are sealed into block rows in the same flush, committed before the log is
// appended. A segment of the log goes once every block it holds bits of is sealed. A restart
// turns what the log holds (and the tail rows of a file an earlier server wrote) back into
// blocks, passing over what a sealed block already holds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "serving/history/block_codec.h"
#include "serving/history/event_store.h"
#include "serving/history/history_reader.h"
#include "serving/history/tail_log.h"

struct sqlite3;

namespace serving::history {

struct StoreSettings {
    std::string path;                      // the database file
    std::int64_t keepDays = 30;            // samples older than this go (0: kept)
    std::int64_t maxBytes = 1024ll << 20;  // the oldest samples go past this size (0: none)
    std::int64_t sealSeconds = 300;        // how old an open block gets before it is sealed
    std::size_t maxUnwritten = 4u << 20;   // samples kept in memory while writes fail
};

// What the store counts, for the Diagnostics folder and the tests.
struct StoreCounts {
    std::uint64_t recorded = 0;       // samples appended
    std::uint64_t dropped = 0;        // samples lost before they were written (counted by all)
    std::uint64_t writeFailures = 0;  // flushes that could not be written
    std::uint64_t fileBytes = 0;      // the database's used size after the last flush
    std::uint64_t trims = 0;          // retention passes that deleted something
};

// One leaf's state in the store; owned by the store, stable for its life. `id` and `path` never
// change; the rest is guarded by the store's lock.
struct StoredLeaf {
    std::int64_t id = 0;
    std::u16string path;
    bool inFile = false;           // its row of the leaves table is committed
    BlockEncoder open;             // the samples not yet sealed into a block row
    std::size_t flushedBits = 0;   // bits of `open` already in the tail log
    std::size_t flushedCount = 0;  // and its samples
    std::int64_t openedAt = 0;     // monotonic seconds of the open block's first sample
    std::int64_t firstTail = 0;    // the log segment holding the open block's first bits (0: none)
    // A block a flush is sealing: readers take it from here until the file has it (set and
    // cleared by the flush under the store's lock).
    struct Sealing {
        std::string bytes;
        Ticks minTime = 0, maxTime = 0;
        std::uint64_t firstSequence = 0, lastSequence = 0;
        std::size_t count = 0;
        std::int64_t firstTail = 0;
        std::int64_t openedAt = 0;
    };
    std::unique_ptr<Sealing> sealing;
};

struct ReadConnection;

class Store : public Reader {
  public:
    // Opens (or creates) the file. A file that is not a history database, of a newer schema, or
    // that SQLite reports corrupt is renamed aside and a new one started (one error line). Null,
    // with the reason in `error`, when no file can be kept there (an unwritable folder).
    static std::unique_ptr<Store> open(const StoreSettings& settings, std::string& error);
    ~Store() override;

    // --- the recorder's side (one thread) ----------------------------------------------------
    // The leaf of this item path, known from the file or new.
    StoredLeaf& leaf(std::u16string_view itemPath);
    // Appends one sample to the leaf's open block. Its `sequence` is the number of the journal
    // entry it came from (0 for none): the store makes it base + that number, always above every
    // sequence it gave before (see LivePosition).
    void append(StoredLeaf& leaf, RawSample sample);
    // Holds the store's lock (of the leaves in memory) across many appends (lock() then
    // appendLocked()).
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
    void appendLocked(StoredLeaf& leaf, RawSample sample);
    // Every journal entry below `journalNext` has been appended or passed over (under lock()).
    void takenLocked(std::uint64_t journalNext) { taken_ = base_ + journalNext; }
    // Writes what was appended since the last flush (sealing the open blocks when due or when
    // `seal`), then applies retention when it is due. False when it could not be written: the
    // samples stay in memory for the next flush (the oldest dropped past a bound).
    bool flush(bool seal = false);
    // Samples lost before they reached the store (the journal ran over).
    void countDropped(std::uint64_t samples);
    StoreCounts counts() const;
    const std::string& path() const { return settings_.path; }

    // --- Reader ---------------------------------------------------------------------------------
    bool readRaw(std::u16string_view itemPath, Ticks from, Ticks to, bool newestFirst,
                 const Position* resume, std::size_t limit, std::vector<Sample>& out,
                 std::string& error) override;
    bool readChanges(std::uint64_t after, std::size_t limit, std::vector<Change>& out,
                     std::string& error) override;
    bool saveMark(std::string_view name, std::uint64_t value, std::string& error) override;
    std::uint64_t loadMark(std::string_view name) override;
    bool saveMarks(std::string_view prefix, const Marks& marks, std::string& error) override;
    Marks loadMarks(std::string_view prefix) override;
    std::unique_ptr<ChangeCursor> changes(std::uint64_t after, std::uint64_t before) override;
    LivePosition livePosition() override;
    std::uint64_t countChanges(std::uint64_t after, std::uint64_t before) override;
    EventLog* events() override { return &events_; }

    // --- the change cursor's side (change_cursor.cpp) -----------------------------------------
    struct BlockRow {
        std::int64_t row = 0;  // 0: a block still open, copied
        std::int64_t leaf = 0;
        std::uint64_t firstSequence = 0;
        std::string data;
    };
    // One view of the blocks holding sequences in (after, before): the open blocks copied, and
    // the sealed blocks that hold `after` itself; returns the last block row of this view (the
    // blocks sealed later hold what `open` copied), or -1 with `error`.
    std::int64_t viewChanges(std::uint64_t after, std::uint64_t before, std::vector<BlockRow>& open,
                             std::vector<BlockRow>& holding, std::string& error);
    // Sealed blocks of rows up to `lastRow` starting in (from, before), after the row `fromRow`
    // among those starting at `from`, in (first sequence, row) order, at most `limit`.
    bool sealedBlocks(std::uint64_t from, std::int64_t fromRow, std::uint64_t before,
                      std::int64_t lastRow, std::size_t limit, std::vector<BlockRow>& out,
                      std::string& error);
    std::u16string pathOf(std::int64_t leafId) const;

    // Tests: the file may grow to this many pages (0: no bound), as on a full disk.
    void limitPagesForTests(std::int64_t pages);

  private:
    explicit Store(StoreSettings settings);
    bool openFile(std::string& error);
    // The file made ready in its phases: its header checked, its pages and log set up (the
    // tables made in a fresh one), its leaves and sequence loaded. `bad`: set it aside.
    bool prepareSchema(std::string& error, bool& bad);
    bool checkHeader(bool& fresh, std::string& error, bool& bad);
    bool setUpFile(bool fresh, std::string& error, bool& bad);
    bool loadLeaves(std::string& error, bool& bad);
    bool refuseFile(int rc, const std::string& what, std::string& error, bool& bad);
    bool recoverTails(std::string& error);
    // The log segments no open block needs any more go; the newest is closed once old enough.
    void releaseTails();
    void setAside(const std::string& why);
    struct FlushPlan;
    // What a flush writes, taken under the lock; written without it; then applied to memory.
    FlushPlan takeFlush(bool seal);
    bool writeFlush(FlushPlan& plan, std::string& error);
    bool commitFlush(FlushPlan& plan, std::string& error);
    void finishFlush(FlushPlan& plan);
    bool flushOnce(bool seal, std::string& error);
    bool anyOpen() const;
    // A read-only connection of the calling reader (null: the file is not open); given back
    // when done. Each begins its snapshot under the lock, so memory and file agree.
    std::unique_ptr<ReadConnection> acquireReader();
    void releaseReader(std::unique_ptr<ReadConnection> reader);
    void dropReaders(bool readable);
    class Lease;
    void dropOldestUnwritten();
    // Down to `keep` of the file's share of the cap once over it; true when it deleted some.
    bool applyRetention(double keep = 0.9);
    void closeFile();
    std::uint64_t usedBytes();
    // The room the write-ahead log may take between checkpoints, out of TELVANE_HISTORY_MAX_MB;
    // the database file keeps to the rest.
    std::int64_t walBudget() const;
    std::int64_t fileBudget() const;

    StoreSettings settings_;
    mutable std::mutex mutex_;  // the leaves, their open blocks, the counts
    std::mutex writeMutex_;     // the writing connection and what only the writer keeps
    sqlite3* db_ = nullptr;
    TailLog tail_;             // the writer's, as db_
    std::mutex readersMutex_;  // the idle read connections
    std::vector<std::unique_ptr<ReadConnection>> idleReaders_;
    std::uint64_t fileGeneration_ = 0;  // a file set aside makes its read connections go
    bool readable_ = false;
    std::size_t leafCount_ = 0;  // the leaves known at the last flush (the writer's copy)
    // Keyed by each leaf's own `path` (a leaf is never moved or freed while the store lives).
    std::unordered_map<std::u16string_view, std::unique_ptr<StoredLeaf>> byPath_;
    std::vector<StoredLeaf*> byId_;                          // index id - 1
    std::vector<std::unique_ptr<StoredLeaf>> unwrittenIds_;  // the ids the file skips
    std::uint64_t nextSequence_ = 1;
    std::uint64_t base_ = 0;          // the sequence of journal entry 0, fixed when the store opens
    std::uint64_t taken_ = 0;         // see LivePosition
    std::int64_t lastSeal_ = 0;       // monotonic seconds of the last retention pass
    std::int64_t lastSealRound_ = 0;  // and of the last flush that sealed old blocks
    std::size_t unwritten_ = 0;       // samples in open blocks
    bool failing_ = false;            // a failed-write episode is going on
    int lastError_ = 0;               // SQLite's code for the last failed flush
    bool trimmedOnce_ = false;
    bool recentTrimmed_ = false;  // retention has had to take the last minutes (said once)
    bool sealEarly_ = false;      // every open block is old enough to seal (the cap needs room)
    StoreCounts counts_;
    EventStore events_;  // after writeMutex_ and db_, which it uses
};

}  // namespace serving::history
