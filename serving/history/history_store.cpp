#include "serving/history/history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "platform/log/log.h"
#include "platform/unicode/utf8.h"
#include "platform/win/variant.h"
#include "serving/history/history_store_test_seam.h"

namespace serving::history {

namespace {

constexpr std::int32_t kApplicationId = 0x54564831;  // "TVH1"
// 2: blocks of format 2, leaves without a second index of their paths, tails with shorter heads.
// 3: blocks sealed into format 3 (a file of schema 2 is read as it is and goes on as 3).
constexpr int kSchemaVersion = 3;
constexpr int kOldestSchemaRead = 2;
// Pages that hold several sealed blocks each: a block row fills a page's free end, and less of
// each page is left over than with blocks about as large as the page.
constexpr int kPageSize = 4096;
// Blocks sealed a transaction when the cap makes the store seal every leaf early.
constexpr std::size_t kEarlySeals = 2048;
// The writer's page cache, in KiB.
constexpr int kCacheKiB = 2048;
constexpr std::int64_t kTicksPerDay = 864000000000ll;

const char* const kSchema =
    "CREATE TABLE leaves(id INTEGER PRIMARY KEY, path TEXT NOT NULL);"
    "CREATE TABLE blocks(leaf INTEGER NOT NULL, min_time INTEGER NOT NULL,"
    " max_time INTEGER NOT NULL, first_seq INTEGER NOT NULL, last_seq INTEGER NOT NULL,"
    " samples INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE INDEX blocks_by_leaf ON blocks(leaf, max_time);"
    "CREATE INDEX blocks_by_seq ON blocks(last_seq);"
    "CREATE TABLE tails(id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE marks(name TEXT PRIMARY KEY, value INTEGER NOT NULL);";

std::int64_t monotonicSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Ticks nowTicks() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<Ticks>(fileTimeTicks(now));
}

bool isBadFile(int rc) {
    rc &= 0xFF;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// A prepared statement that finalizes itself.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return rc == SQLITE_OK; }
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt, i, v); }
    void bindBlob(int i, const std::string& v) {
        sqlite3_bind_blob64(stmt, i, v.data(), v.size(), SQLITE_TRANSIENT);
    }
    void bindText(int i, std::string_view v) {
        sqlite3_bind_text64(stmt, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return rc = sqlite3_step(stmt); }
    void reset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(stmt, col); }
    std::string blob(int col) {
        const void* data = sqlite3_column_blob(stmt, col);
        const int size = sqlite3_column_bytes(stmt, col);
        return data ? std::string(static_cast<const char*>(data), size) : std::string();
    }
    std::string text(int col) {
        const unsigned char* data = sqlite3_column_text(stmt, col);
        return data ? std::string(reinterpret_cast<const char*>(data)) : std::string();
    }
    int rc;
    sqlite3_stmt* stmt = nullptr;
};

int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

std::int64_t pragmaNumber(sqlite3* db, const char* sql, int& rc) {
    Statement s(db, sql);
    if (!s.ok()) {
        rc = s.rc;
        return 0;
    }
    rc = s.step();
    const std::int64_t value = rc == SQLITE_ROW ? s.integer(0) : 0;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        rc = SQLITE_OK;
    }
    return value;
}

bool getVarint(std::string_view in, std::size_t& at, std::uint64_t& n) {
    n = 0;
    for (unsigned shift = 0; shift <= 63; shift += 7) {
        if (at >= in.size()) {
            return false;
        }
        const unsigned char byte = static_cast<unsigned char>(in[at++]);
        n |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            return true;
        }
    }
    return false;
}

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Makes the folder of `path` and the folders above it, as `mkdir -p` does.
bool makeFolderOf(const std::string& path, std::string& error) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return true;
    }
    const std::string folder = path.substr(0, slash);
    for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make the folder " + part + ": " + std::strerror(errno);
            return false;
        }
        if (at == std::string::npos) {
            return true;
        }
    }
}

std::function<void(test_seam::FlushStage)>& flushHook() {
    static std::function<void(test_seam::FlushStage)> hook;
    return hook;
}

void atFlushStage(test_seam::FlushStage stage) {
    if (flushHook()) {
        flushHook()(stage);
    }
}

}  // namespace

void test_seam::setFlushHook(std::function<void(FlushStage)> hook) {
    flushHook() = std::move(hook);
}

// A reader's own read-only connection to the file, with its statements prepared once.
struct ReadConnection {
    ReadConnection(sqlite3* connection, std::uint64_t gen)
        : db(connection),
          generation(gen),
          snapshot(db, "SELECT max(rowid) FROM blocks"),
          spans(db,
                "SELECT rowid, min_time, max_time, first_seq FROM blocks WHERE leaf = ? AND "
                "max_time >= ? AND min_time <= ?"),
          block(db, "SELECT data FROM blocks WHERE rowid = ?"),
          holds(db, "SELECT 1 FROM blocks WHERE first_seq = ? AND leaf = ?") {}
    ~ReadConnection() {
        exec(db, "ROLLBACK");
        sqlite3_close_v2(db);  // closed once the statements below are finalized
    }
    bool ok() const { return snapshot.ok() && spans.ok() && block.ok() && holds.ok(); }
    // Begins one read transaction: what the file holds from now until end().
    bool begin(std::int64_t& lastRow) {
        if (exec(db, "BEGIN") != SQLITE_OK) {
            return false;
        }
        const bool read = snapshot.step() == SQLITE_ROW;
        lastRow = read ? snapshot.integer(0) : 0;
        snapshot.reset();
        return read;
    }
    void end() {
        for (Statement* statement : {&snapshot, &spans, &block, &holds}) {
            sqlite3_reset(statement->stmt);
        }
        if (!sqlite3_get_autocommit(db)) {
            exec(db, "ROLLBACK");  // it only read
        }
    }
    // Whether the snapshot holds the sealed block of `leaf` that begins at `firstSequence`.
    bool holdsBlock(std::int64_t leaf, std::uint64_t firstSequence) {
        holds.bind(1, static_cast<std::int64_t>(firstSequence));
        holds.bind(2, leaf);
        const bool found = holds.step() == SQLITE_ROW;
        holds.reset();
        return found;
    }
    std::string failure() const {
        return std::string("the history file cannot be read: ") + sqlite3_errmsg(db);
    }

    sqlite3* db;
    std::uint64_t generation;
    Statement snapshot, spans, block, holds;
};

// A reader's connection for the length of one read, given back at its end.
class Store::Lease {
  public:
    explicit Lease(Store& store) : store_(store) {}
    ~Lease() { store_.releaseReader(std::move(connection_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Takes a connection and begins its snapshot; true without one when the file is not open.
    bool begin(std::string& error) {
        connection_ = store_.acquireReader();
        if (connection_ != nullptr && !connection_->begin(lastRow_)) {
            error = connection_->failure();
            return false;
        }
        return true;
    }
    explicit operator bool() const { return connection_ != nullptr; }
    ReadConnection* operator->() { return connection_.get(); }
    std::int64_t lastRow() const { return lastRow_; }

  private:
    Store& store_;
    std::unique_ptr<ReadConnection> connection_;
    std::int64_t lastRow_ = 0;
};

namespace {

// Events are few beside samples: they keep to about a thirtieth of the cap.
std::uint64_t maxEventsOf(const StoreSettings& s) {
    constexpr std::int64_t kBytesPerEvent = 512;
    return s.maxBytes > 0 ? std::max<std::int64_t>(1000, s.maxBytes / 32 / kBytesPerEvent)
                          : 1000000;
}

}  // namespace

Store::Store(StoreSettings settings)
    : settings_(std::move(settings)),
      tail_(settings_.path),
      events_(writeMutex_, db_, settings_.keepDays, maxEventsOf(settings_)) {}

Store::~Store() {
    dropReaders(false);
    std::lock_guard<std::mutex> write(writeMutex_);
    std::lock_guard<std::mutex> guard(mutex_);
    closeFile();
}

std::unique_ptr<ReadConnection> Store::acquireReader() {
    std::lock_guard<std::mutex> guard(readersMutex_);
    if (!readable_) {
        return nullptr;
    }
    if (!idleReaders_.empty()) {
        std::unique_ptr<ReadConnection> reader = std::move(idleReaders_.back());
        idleReaders_.pop_back();
        return reader;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(settings_.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 1000);
    auto reader = std::make_unique<ReadConnection>(db, fileGeneration_);
    if (!reader->ok()) {
        return nullptr;
    }
    return reader;
}

void Store::releaseReader(std::unique_ptr<ReadConnection> reader) {
    if (reader == nullptr) {
        return;
    }
    reader->end();
    std::lock_guard<std::mutex> guard(readersMutex_);
    if (readable_ && reader->generation == fileGeneration_) {
        idleReaders_.push_back(std::move(reader));
    }
}

void Store::dropReaders(bool readable) {
    std::vector<std::unique_ptr<ReadConnection>> closing;
    {
        std::lock_guard<std::mutex> guard(readersMutex_);
        closing.swap(idleReaders_);
        ++fileGeneration_;
        readable_ = readable;
    }
}

std::unique_ptr<Store> Store::open(const StoreSettings& settings, std::string& error) {
    std::unique_ptr<Store> store(new Store(settings));
    if (!makeFolderOf(settings.path, error)) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> write(store->writeMutex_);
        std::lock_guard<std::mutex> guard(store->mutex_);
        if (!store->openFile(error)) {
            return nullptr;
        }
        store->base_ = store->nextSequence_;
        store->taken_ = store->base_;
    }
    store->dropReaders(true);
    return store;
}

void Store::closeFile() {
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// Opens the file, setting a bad one aside once and starting a new one in its place.
bool Store::openFile(std::string& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int rc = sqlite3_open_v2(settings_.path.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            error = "cannot open " + settings_.path + ": " + sqlite3_errstr(rc);
            closeFile();
            return false;
        }
        sqlite3_busy_timeout(db_, 1000);
        bool bad = false;
        if (prepareSchema(error, bad) && recoverTails(error) && events_.prepareLocked(error)) {
            leafCount_ = byId_.size();
            counts_.fileBytes = usedBytes();
            lastSeal_ = monotonicSeconds();
            counts_.trims += applyRetention() ? 1 : 0;
            return true;
        }
        if (!bad || attempt == 1) {
            closeFile();
            return false;
        }
        setAside(error);
    }
    return false;
}

// Checks that the file is ours (or new, then makes it ours). `bad` says the file is to be set
// aside: not a history database, of a newer schema, or corrupt.
// Why the file cannot be used, from SQLite's answer: a file that is no database or is corrupt is
// `bad` (set aside), any other failure is not.
bool Store::refuseFile(int rc, const std::string& what, std::string& error, bool& bad) {
    bad = isBadFile(rc);
    error = bad ? "is " + std::string(rc == SQLITE_NOTADB ? "not a database"
                                                          : "reported corrupt by SQLite")
                : "cannot be used (" + what + ": " + sqlite3_errmsg(db_) + ")";
    return false;
}

bool Store::prepareSchema(std::string& error, bool& bad) {
    bool fresh = false;
    return checkHeader(fresh, error, bad) && setUpFile(fresh, error, bad) && loadLeaves(error, bad);
}

// A file of ours at the schema this server writes, or an empty one (`fresh`).
bool Store::checkHeader(bool& fresh, std::string& error, bool& bad) {
    int rc = SQLITE_OK;
    const std::int64_t tables = pragmaNumber(db_, "SELECT count(*) FROM sqlite_master", rc);
    if (rc != SQLITE_OK) {
        return refuseFile(rc, "reading its schema", error, bad);
    }
    const std::int64_t application = pragmaNumber(db_, "PRAGMA application_id", rc);
    const std::int64_t version = pragmaNumber(db_, "PRAGMA user_version", rc);
    if (rc != SQLITE_OK) {
        return refuseFile(rc, "reading its header", error, bad);
    }
    fresh = tables == 0;
    if (!fresh && application != kApplicationId) {
        bad = true;
        error = "is not a history database";
        return false;
    }
    if (!fresh && version > kSchemaVersion) {
        bad = true;
        error = "has a newer schema (" + std::to_string(version) + ") than this server knows";
        return false;
    }
    if (!fresh && version < kOldestSchemaRead) {
        // Its blocks are of a format this server no longer reads.
        bad = true;
        error = "has an older schema (" + std::to_string(version) + ") than this server writes";
        return false;
    }
    return true;
}

// The file's page size, log and cache as the store writes it; the tables made in a fresh one.
bool Store::setUpFile(bool fresh, std::string& error, bool& bad) {
    int rc = SQLITE_OK;
    if (fresh) {
        // The page size and incremental vacuum are chosen before the first table: the file can
        // then shrink after retention has deleted the oldest blocks.
        const std::string setUp =
            "PRAGMA page_size=" + std::to_string(kPageSize) + "; PRAGMA auto_vacuum=INCREMENTAL";
        rc = exec(db_, setUp.c_str());
        if (rc != SQLITE_OK) {
            return refuseFile(rc, "setting it up", error, bad);
        }
    }
    {
        Statement wal(db_, "PRAGMA journal_mode=WAL");
        if (!wal.ok() || wal.step() != SQLITE_ROW || wal.text(0) != "wal") {
            return refuseFile(wal.rc == SQLITE_ROW ? SQLITE_READONLY : wal.rc,
                              "switching it to WAL", error, bad);
        }
    }
    // The cache holds the pages a seal touches (the blocks' last pages, the indexes' pages of
    // the leaves being sealed, a few hundred leaves a flush), so that a flush writes them without
    // reading them again; the tails are in the tail log, not in pages.
    // The log is checkpointed whenever it holds its share of the cap, and cut back to that
    // share when it starts again, so that the file and its log together keep to the cap.
    // A file made by an earlier server keeps the page size it was made with.
    const std::int64_t pageSize =
        std::max<std::int64_t>(pragmaNumber(db_, "PRAGMA page_size", rc), 512);
    const std::string logging = "PRAGMA synchronous=FULL; PRAGMA cache_size=-" +
                                std::to_string(kCacheKiB) +
                                "; PRAGMA journal_size_limit=" + std::to_string(walBudget()) +
                                "; PRAGMA wal_autocheckpoint=" +
                                std::to_string(std::max<std::int64_t>(walBudget() / pageSize, 1));
    rc = exec(db_, logging.c_str());
    if (rc != SQLITE_OK) {
        return refuseFile(rc, "setting it up", error, bad);
    }
    if (fresh) {
        const std::string create = "BEGIN;" + std::string(kSchema) +
                                   "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                   "; PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                                   "; COMMIT;";
        rc = exec(db_, create.c_str());
        if (rc != SQLITE_OK) {
            refuseFile(rc, "creating its tables", error, bad);
            exec(db_, "ROLLBACK");
            return false;
        }
    } else if (pragmaNumber(db_, "PRAGMA user_version", rc) < kSchemaVersion) {
        // Its old blocks read as they are; the blocks sealed from now on are of the newer
        // format, which an older server must not take for damage.
        rc = exec(db_, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        if (rc != SQLITE_OK) {
            return refuseFile(rc, "marking its schema", error, bad);
        }
    }
    return true;
}

// Our own tables, readable: the leaves, and where the sequence goes on. The leaves are kept
// only once the whole file has passed: a file set aside leaves none of them behind.
bool Store::loadLeaves(std::string& error, bool& bad) {
    int rc = SQLITE_OK;
    std::unordered_map<std::u16string, std::unique_ptr<StoredLeaf>> loaded;
    Statement leaves(db_, "SELECT id, path FROM leaves ORDER BY id");
    if (!leaves.ok()) {
        bad = true;
        error = "lacks the history tables";
        return false;
    }
    while (leaves.step() == SQLITE_ROW) {
        const std::int64_t id = leaves.integer(0);
        if (id < 1 || id > (1 << 30)) {
            bad = true;
            error = "is reported corrupt (a leaf numbered " + std::to_string(id) + ")";
            return false;
        }
        auto leaf = std::make_unique<StoredLeaf>();
        leaf->id = id;
        // Paths are written well formed; a row that is not was not written by us.
        if (!unicode::fromWellFormedUtf8(leaves.text(1), leaf->path)) {
            bad = true;
            error = "is reported corrupt (a leaf path that is not UTF-8)";
            return false;
        }
        leaf->inFile = true;
        if (loaded.count(leaf->path) > 0) {
            bad = true;
            error = "is reported corrupt (a leaf path twice)";
            return false;
        }
        loaded[leaf->path] = std::move(leaf);
    }
    if (leaves.rc != SQLITE_DONE) {
        return refuseFile(leaves.rc, "reading its leaves", error, bad);
    }
    // Change cursors walk the blocks in the order of their first sequence.
    rc = exec(db_, "CREATE INDEX IF NOT EXISTS blocks_by_first ON blocks(first_seq)");
    if (rc != SQLITE_OK) {
        return refuseFile(rc, "indexing its blocks", error, bad);
    }
    const std::int64_t last = pragmaNumber(db_, "SELECT max(last_seq) FROM blocks", rc);
    if (rc != SQLITE_OK) {
        return refuseFile(rc, "reading its blocks", error, bad);
    }
    // The sequence goes on above every sample kept and every mark saved (a reader's mark may
    // stand above the last sample a kill let through), and never back.
    Statement marks(db_, "SELECT count(*), max(value) FROM marks");
    if (!marks.ok() || marks.step() != SQLITE_ROW) {
        return refuseFile(marks.ok() ? marks.rc : SQLITE_CORRUPT, "reading its marks", error, bad);
    }
    const std::int64_t above = std::max<std::int64_t>({last, marks.integer(1), 0});
    nextSequence_ = std::max(nextSequence_, static_cast<std::uint64_t>(above) + 1);
    for (auto& entry : loaded) {
        StoredLeaf* leaf = entry.second.get();
        const std::size_t id = static_cast<std::size_t>(leaf->id);
        if (byId_.size() < id) {
            byId_.resize(id, nullptr);
        }
        byId_[id - 1] = leaf;
        byPath_[leaf->path] = std::move(entry.second);
    }
    // A leaf never given a sample was never written: its id is a gap that every walk over the
    // leaves finds empty.
    for (std::size_t i = 0; i < byId_.size(); ++i) {
        if (byId_[i] == nullptr) {
            unwrittenIds_.push_back(std::make_unique<StoredLeaf>());
            unwrittenIds_.back()->id = static_cast<std::int64_t>(i) + 1;
            byId_[i] = unwrittenIds_.back().get();
        }
    }
    return true;
}

// Turns what a crash left back into blocks: the tail log's records (each the new bits of the open
// blocks at one flush), and the tail rows of a file an earlier server wrote.
bool Store::recoverTails(std::string& error) {
    struct Chain {
        std::string stream;
        std::size_t bits = 0;
        std::size_t count = 0;
    };
    std::map<std::int64_t, std::vector<Chain>> chains;  // by leaf id, in the order written
    Statement tails(db_, "SELECT data FROM tails ORDER BY id");
    if (!tails.ok()) {
        error = "is reported corrupt (no tails table)";
        return false;
    }
    std::size_t rows = 0;
    while (tails.step() == SQLITE_ROW) {
        ++rows;
        const std::string data = tails.blob(0);
        std::size_t at = 0;
        std::uint64_t id = 0, step, startBit, newBits, count;
        while (at < data.size()) {
            // Each leaf's part: its id as the step from the part before, the bit its new bits
            // start at, how many there are, the block's sample count, then the bytes from the
            // one holding the first new bit.
            if (!getVarint(data, at, step) || !getVarint(data, at, startBit) ||
                !getVarint(data, at, newBits) || !getVarint(data, at, count) || step < 1 ||
                step > byId_.size() - id || startBit > (std::uint64_t{1} << 40) ||
                newBits > (data.size() - at) * 8) {
                break;  // a damaged tail: what it held is lost, the rest is kept
            }
            id += step;
            const std::uint64_t bits = startBit + newBits;
            const std::uint64_t length = (bits + 7) / 8 - startBit / 8;
            if (length > data.size() - at) {
                break;
            }
            std::vector<Chain>& leafChains = chains[static_cast<std::int64_t>(id)];
            if (startBit == 0) {
                leafChains.emplace_back();
            }
            if (!leafChains.empty() && leafChains.back().bits == startBit) {
                Chain& chain = leafChains.back();
                chain.stream.resize(startBit / 8);
                chain.stream.append(data, at, length);
                chain.bits = bits;
                chain.count = count;
            }
            at += length;
        }
    }
    if (isBadFile(tails.rc)) {
        error = "is reported corrupt by SQLite";
        return false;
    }
    // The log's records follow the rows: only a file of an earlier server has rows.
    const std::vector<std::string> records = tail_.load();
    std::size_t damaged = 0;
    std::string firstDamage;
    for (const std::string& record : records) {
        std::vector<TailPart> parts;
        std::string why;
        if (!readTailRecord(record, static_cast<std::int64_t>(byId_.size()), parts, why)) {
            firstDamage = damaged++ == 0 ? why : firstDamage;
            continue;
        }
        for (const TailPart& part : parts) {
            std::vector<Chain>& leafChains = chains[part.leaf];
            if (part.startsBlock) {
                leafChains.emplace_back();
            } else if (leafChains.empty()) {
                continue;  // the block's first bits are not in the log
            }
            Chain& chain = leafChains.back();
            appendBits(chain.stream, chain.bits, part.stream, part.bits);
            chain.count += part.samples;
        }
    }
    if (damaged > 0) {
        tlog::warning("History: %zu of the %zu records of the tail log of %s dropped (%s)", damaged,
                      records.size(), settings_.path.c_str(), firstDamage.c_str());
    }
    if (rows == 0 && records.empty()) {
        tail_.release(UINT64_MAX);
        return true;
    }
    std::size_t recovered = 0;
    exec(db_, "BEGIN IMMEDIATE");
    Statement lastSealed(db_, "SELECT max(last_seq) FROM blocks WHERE leaf = ?");
    Statement insert(db_,
                     "INSERT INTO blocks(leaf, min_time, max_time, first_seq, last_seq, samples,"
                     " data) VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (auto& [id, leafChains] : chains) {
        lastSealed.bind(1, id);
        std::uint64_t seen = lastSealed.step() == SQLITE_ROW ? lastSealed.integer(0) : 0;
        lastSealed.reset();
        for (Chain& chain : leafChains) {
            std::vector<Sample> samples;
            std::string why;
            chain.stream.resize((chain.bits + 7) / 8);
            if (!decodeBlock(BlockEncoder::blockBytes(chain.count, chain.stream), samples, why)) {
                continue;
            }
            BlockEncoder block;
            for (const Sample& sample : samples) {
                if (sample.sequence > seen) {
                    block.add(rawOf(sample));
                    seen = sample.sequence;
                }
            }
            if (block.count() == 0) {
                continue;
            }
            insert.bind(1, id);
            insert.bind(2, block.minTime());
            insert.bind(3, block.maxTime());
            insert.bind(4, static_cast<std::int64_t>(block.firstSequence()));
            insert.bind(5, static_cast<std::int64_t>(block.lastSequence()));
            insert.bind(6, static_cast<std::int64_t>(block.count()));
            insert.bindBlob(7, block.sealed());
            if (insert.step() != SQLITE_DONE) {
                error = std::string("cannot be written (") + sqlite3_errmsg(db_) + ")";
                exec(db_, "ROLLBACK");
                return false;
            }
            insert.reset();
            recovered += block.count();
            nextSequence_ = std::max(nextSequence_, block.lastSequence() + 1);
        }
    }
    const int rc = exec(db_, "DELETE FROM tails; COMMIT");
    if (rc != SQLITE_OK) {
        exec(db_, "ROLLBACK");
        error = std::string("cannot be written (") + sqlite3_errmsg(db_) + ")";
        return false;
    }
    // Sealed and committed: a crash from here on finds them in the blocks and passes them over.
    tail_.release(UINT64_MAX);
    tlog::info("History: %zu samples of the last run recovered from %s", recovered,
               settings_.path.c_str());
    return true;
}

void Store::setAside(const std::string& why) {
    closeFile();
    const std::string aside = settings_.path + ".corrupt-" + utcStamp();
    const bool moved = std::rename(settings_.path.c_str(), aside.c_str()) == 0;
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string from = settings_.path + suffix;
        if (moved) {
            std::rename(from.c_str(), (aside + suffix).c_str());
        } else {
            std::remove(from.c_str());
        }
    }
    // Its tail log names its leaves by the ids of that file: it goes with it.
    tail_.moveAside(aside);
    if (moved) {
        tlog::error("History file %s %s: moved aside to %s, a new one started",
                    settings_.path.c_str(), why.c_str(), aside.c_str());
    } else {
        tlog::error("History file %s %s and cannot be moved aside: %s", settings_.path.c_str(),
                    why.c_str(), std::strerror(errno));
    }
}

StoredLeaf& Store::leaf(std::u16string_view itemPath) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = byPath_.find(itemPath);
    if (found != byPath_.end()) {
        return *found->second;
    }
    auto made = std::make_unique<StoredLeaf>();
    made->id = static_cast<std::int64_t>(byId_.size()) + 1;
    made->path.assign(itemPath);
    byId_.push_back(made.get());
    StoredLeaf& leaf = *made;
    byPath_.emplace(leaf.path, std::move(made));
    return leaf;
}

void Store::append(StoredLeaf& leaf, RawSample sample) {
    std::lock_guard<std::mutex> guard(mutex_);
    appendLocked(leaf, sample);
}

void Store::appendLocked(StoredLeaf& leaf, RawSample sample) {
    if (leaf.open.count() == 0) {
        leaf.openedAt = monotonicSeconds();
    }
    sample.sequence = std::max(nextSequence_, base_ + sample.sequence);
    nextSequence_ = sample.sequence + 1;
    leaf.open.add(sample);
    ++unwritten_;
    ++counts_.recorded;
}

void Store::limitPagesForTests(std::int64_t pages) {
    std::lock_guard<std::mutex> write(writeMutex_);
    const std::string sql =
        "PRAGMA max_page_count=" + std::to_string(pages > 0 ? pages : 0xFFFFFFFEll);
    exec(db_, sql.c_str());
}

void Store::countDropped(std::uint64_t samples) {
    std::lock_guard<std::mutex> guard(mutex_);
    counts_.dropped += samples;
}

StoreCounts Store::counts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return counts_;
}

std::int64_t Store::walBudget() const {
    constexpr std::int64_t kMin = 2 * kPageSize, kMax = 4ll << 20;
    if (settings_.maxBytes <= 0)
        return kMax;
    return std::clamp<std::int64_t>(settings_.maxBytes / 16, kMin, kMax);
}

std::int64_t Store::fileBudget() const {
    // The log holds up to its budget between checkpoints, and a flush's pages on top; a seal
    // writes every leaf's block before the tails it replaces are freed (a row and its index
    // entries, about 96 bytes a leaf besides the samples).
    const std::int64_t sealRoom = static_cast<std::int64_t>(leafCount_) * 96;
    return std::max<std::int64_t>(settings_.maxBytes - 2 * walBudget() - sealRoom,
                                  settings_.maxBytes / 4);
}

std::uint64_t Store::usedBytes() {
    int rc = SQLITE_OK;
    const std::int64_t pages = pragmaNumber(db_, "PRAGMA page_count", rc);
    const std::int64_t free = pragmaNumber(db_, "PRAGMA freelist_count", rc);
    const std::int64_t size = pragmaNumber(db_, "PRAGMA page_size", rc);
    return rc == SQLITE_OK ? static_cast<std::uint64_t>((pages - free) * size) : 0;
}

// What one flush writes: taken from memory under the lock, written without it.
struct Store::FlushPlan {
    std::vector<StoredLeaf*> newLeaves;  // their rows of the leaves table
    std::vector<StoredLeaf*> sealed;     // their `sealing` blocks become block rows
    struct Tailed {
        StoredLeaf* leaf;
        std::size_t bits, count;  // of its open block, once `tail` is in the log
    };
    std::vector<Tailed> tailed;
    std::string tail;        // the record of the tail log
    bool committed = false;  // the new leaves and the sealed blocks are in the file
    bool logged = false;     // the tail is in the log
};

bool Store::anyOpen() const {
    return std::any_of(byId_.begin(), byId_.end(),
                       [](const StoredLeaf* l) { return l->open.count() > 0; });
}

void Store::releaseTails() {
    std::int64_t needed = INT64_MAX;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const StoredLeaf* leaf : byId_) {
            if (leaf->firstTail > 0) {
                needed = std::min(needed, leaf->firstTail);
            }
        }
    }
    tail_.release(static_cast<std::uint64_t>(needed));
    // A segment goes only once no open block has bits in it: a new one is begun every quarter
    // of the seal period, so that the segments on the disk span little more than the blocks
    // open (which are sealed, leaf by leaf, as they reach the period).
    const std::int64_t every = std::max<std::int64_t>(settings_.sealSeconds / 4, 1);
    if (tail_.newestBytes() > 0 && monotonicSeconds() - tail_.newestSince() >= every) {
        tail_.rotate();
    }
}

bool Store::flush(bool seal) {
    std::lock_guard<std::mutex> write(writeMutex_);
    if (db_ == nullptr) {
        return false;
    }
    std::string error;
    if (!events_.writeLocked(error) && !error.empty())
        tlog::error("History: %s", error.c_str());
    error.clear();
    if (flushOnce(seal, error)) {
        if (failing_) {
            tlog::info("History: %s written again", settings_.path.c_str());
            failing_ = false;
        }
        bool trimmed = false;
        if (seal || monotonicSeconds() - lastSeal_ >= settings_.sealSeconds) {
            lastSeal_ = monotonicSeconds();
            trimmed = applyRetention();
            // The blocks retention deleted give their pages back to the file system.
            exec(db_, "PRAGMA incremental_vacuum");
        } else if (settings_.maxBytes > 0 &&
                   usedBytes() + tail_.bytes() > static_cast<std::uint64_t>(fileBudget())) {
            // Between seals the open blocks grow in the tail log, a few bytes a leaf every
            // second: on a bus of many leaves they would pass the cap long before a seal. Sealed
            // into blocks they let their log segments go, and retention can take the oldest.
            // They are sealed a share of the leaves a transaction, so that the log, checkpointed
            // after each, never holds the pages of them all. Retention then leaves room for some
            // tails, so that seals of every leaf (costly on a bus of many) do not come every few
            // seconds.
            sealEarly_ = true;
            bool sealed = true;
            for (std::size_t round = 0; round <= leafCount_ / kEarlySeals && sealed; ++round) {
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    if (!anyOpen()) {
                        break;
                    }
                }
                sealed = flushOnce(false, error);
            }
            sealEarly_ = false;
            if (sealed) {
                releaseTails();
                trimmed = applyRetention(0.6);
                exec(db_, "PRAGMA incremental_vacuum");
                exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
            }
        }
        releaseTails();
        const std::uint64_t used = usedBytes() + tail_.bytes();
        std::lock_guard<std::mutex> guard(mutex_);
        counts_.fileBytes = used;
        counts_.trims += trimmed ? 1 : 0;
        return true;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    ++counts_.writeFailures;
    if (isBadFile(lastError_)) {
        // The file went bad under us: a new one takes what is still in memory.
        dropReaders(false);
        setAside("is reported corrupt by SQLite");
        for (StoredLeaf* leaf : byId_) {
            leaf->inFile = false;
            leaf->flushedBits = 0;
            leaf->flushedCount = 0;
            leaf->firstTail = 0;
        }
        std::string reopened;
        if (!openFile(reopened)) {
            tlog::error("History off: %s", reopened.c_str());
        } else {
            dropReaders(true);
        }
        return false;
    }
    if (!failing_) {
        tlog::error("History: cannot write %s (%s); the newest samples are kept in memory",
                    settings_.path.c_str(), error.c_str());
        failing_ = true;
    }
    if (unwritten_ > settings_.maxUnwritten) {
        dropOldestUnwritten();
    }
    return false;
}

bool Store::flushOnce(bool seal, std::string& error) {
    FlushPlan plan = takeFlush(seal);
    const bool written = writeFlush(plan, error);
    finishFlush(plan);
    return written;
}

Store::FlushPlan Store::takeFlush(bool seal) {
    std::lock_guard<std::mutex> guard(mutex_);
    FlushPlan plan;
    leafCount_ = byId_.size();
    // Blocks are sealed when they are old enough, but only so many a seal: leaves that started
    // together are sealed over several, so that no flush holds the file for long and no seal
    // takes more than half the write-ahead log's share. Old blocks are sealed every few seconds
    // rather than a few at every flush: each seal's transaction writes the pages of the indexes
    // and the table's last page again, twice (the log, then the checkpoint), however few blocks
    // it holds.
    const std::int64_t now = monotonicSeconds();
    const std::int64_t every = std::clamp<std::int64_t>(settings_.sealSeconds / 32, 0, 8);
    const bool sealRound = now - lastSealRound_ >= every;
    lastSealRound_ = sealRound ? now : lastSealRound_;
    std::size_t sealBudget =
        seal         ? SIZE_MAX
        : sealEarly_ ? kEarlySeals
        : !sealRound
            ? 0
            : std::max<std::size_t>(
                  64, byId_.size() * 4 / std::max<std::int64_t>(settings_.sealSeconds, 1)) *
                  static_cast<std::size_t>(std::max<std::int64_t>(every, 1));
    std::size_t sealBytes =
        seal || sealEarly_ ? SIZE_MAX : static_cast<std::size_t>(walBudget() / 2);
    TailRecordWriter tail;
    for (StoredLeaf* leaf : byId_) {
        BlockEncoder& open = leaf->open;
        if (open.count() == 0) {
            continue;
        }
        if (!leaf->inFile) {
            plan.newLeaves.push_back(leaf);
        }
        const bool old = (sealEarly_ || now - leaf->openedAt >= settings_.sealSeconds) &&
                         sealBudget > 0 && sealBytes > 0;
        if (seal || open.count() >= kBlockSamples || old) {
            sealBudget -= sealBudget > 0 && sealBudget != SIZE_MAX ? 1 : 0;
            sealBytes -= std::min(sealBytes, open.stream().size());
            // Readers find the block here until the file has it.
            auto sealing = std::make_unique<StoredLeaf::Sealing>();
            sealing->bytes = open.bytes();
            sealing->minTime = open.minTime();
            sealing->maxTime = open.maxTime();
            sealing->firstSequence = open.firstSequence();
            sealing->lastSequence = open.lastSequence();
            sealing->count = open.count();
            sealing->firstTail = leaf->firstTail;
            sealing->openedAt = leaf->openedAt;
            leaf->sealing = std::move(sealing);
            leaf->open = BlockEncoder();
            leaf->flushedBits = 0;
            leaf->flushedCount = 0;
            leaf->firstTail = 0;
            plan.sealed.push_back(leaf);
        } else if (open.bitCount() > leaf->flushedBits) {
            tail.add(leaf->id, leaf->flushedBits == 0, open.count() - leaf->flushedCount,
                     open.stream(), leaf->flushedBits, open.bitCount());
            plan.tailed.push_back({leaf, open.bitCount(), open.count()});
        }
    }
    if (!tail.empty()) {
        plan.tail = tail.finish();
    }
    return plan;
}

// The leaves and the sealed blocks are committed before the tail that follows them is logged:
// the log never names a leaf the file lacks, and a crash between the two finds the sealed
// samples in the file and loses only the second the tail held. Only the flushing thread changes
// a leaf's `sealing`, so it reads it here without the lock.
bool Store::writeFlush(FlushPlan& plan, std::string& error) {
    const bool transaction = !plan.newLeaves.empty() || !plan.sealed.empty();
    if (transaction && !commitFlush(plan, error)) {
        return false;
    }
    if (!transaction) {
        atFlushStage(test_seam::FlushStage::kBegun);
    }
    plan.committed = true;
    if (!plan.tail.empty()) {
        if (!tail_.append(plan.tail, error)) {
            lastError_ = 0;
            return false;
        }
        plan.logged = true;
    }
    atFlushStage(test_seam::FlushStage::kCommitted);
    return true;
}

bool Store::commitFlush(FlushPlan& plan, std::string& error) {
    const auto failed = [&] {
        // The error of the statement, not of the rollback, decides what comes next.
        error = sqlite3_errmsg(db_);
        lastError_ = sqlite3_extended_errcode(db_);
        exec(db_, "ROLLBACK");
        return false;
    };
    // The blocks are coded in their sealed form here, without the lock and before the file's:
    // readers meanwhile read the same samples from the open form.
    std::vector<std::string> sealedForms;
    sealedForms.reserve(plan.sealed.size());
    for (const StoredLeaf* leaf : plan.sealed) {
        sealedForms.push_back(sealedForm(leaf->sealing->bytes));
    }
    if (exec(db_, "BEGIN IMMEDIATE") != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        lastError_ = sqlite3_extended_errcode(db_);
        return false;
    }
    atFlushStage(test_seam::FlushStage::kBegun);
    Statement addLeaf(db_, "INSERT OR IGNORE INTO leaves(id, path) VALUES (?, ?)");
    Statement addBlock(db_,
                       "INSERT INTO blocks(leaf, min_time, max_time, first_seq, last_seq,"
                       " samples, data) VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!addLeaf.ok() || !addBlock.ok()) {
        return failed();
    }
    for (const StoredLeaf* leaf : plan.newLeaves) {
        addLeaf.bind(1, leaf->id);
        addLeaf.bindText(2, unicode::toUtf8(leaf->path));
        if (addLeaf.step() != SQLITE_DONE) {
            return failed();
        }
        addLeaf.reset();
    }
    for (std::size_t i = 0; i < plan.sealed.size(); ++i) {
        const StoredLeaf* leaf = plan.sealed[i];
        const StoredLeaf::Sealing& block = *leaf->sealing;
        addBlock.bind(1, leaf->id);
        addBlock.bind(2, block.minTime);
        addBlock.bind(3, block.maxTime);
        addBlock.bind(4, static_cast<std::int64_t>(block.firstSequence));
        addBlock.bind(5, static_cast<std::int64_t>(block.lastSequence));
        addBlock.bind(6, static_cast<std::int64_t>(block.count));
        addBlock.bindBlob(7, sealedForms[i]);
        if (addBlock.step() != SQLITE_DONE) {
            return failed();
        }
        addBlock.reset();
    }
    if (exec(db_, "COMMIT") != SQLITE_OK) {
        return failed();
    }
    return true;
}

void Store::finishFlush(FlushPlan& plan) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (plan.committed) {
        for (StoredLeaf* leaf : plan.newLeaves) {
            leaf->inFile = true;
        }
        for (StoredLeaf* leaf : plan.sealed) {
            unwritten_ -= leaf->sealing->count;
            leaf->sealing.reset();
        }
    }
    if (!plan.logged) {
        // The log may end in the part of the record that failed: these blocks go to the log
        // whole again, as new ones.
        for (const FlushPlan::Tailed& tailed : plan.tailed) {
            tailed.leaf->flushedBits = 0;
            tailed.leaf->flushedCount = 0;
        }
    } else {
        for (const FlushPlan::Tailed& tailed : plan.tailed) {
            StoredLeaf& leaf = *tailed.leaf;
            leaf.firstTail =
                leaf.flushedBits == 0 ? static_cast<std::int64_t>(tail_.segment()) : leaf.firstTail;
            leaf.flushedBits = tailed.bits;
            leaf.flushedCount = tailed.count;
        }
    }
    if (plan.committed) {
        return;
    }
    // Not written: each block taken to be sealed is open again, with what came after it.
    for (StoredLeaf* leaf : plan.sealed) {
        std::vector<Sample> samples;
        std::string why;
        decodeBlock(leaf->sealing->bytes, samples, why);
        decodeBlock(leaf->open.bytes(), samples, why);
        BlockEncoder merged;
        for (const Sample& sample : samples) {
            merged.add(rawOf(sample));
        }
        leaf->open = std::move(merged);
        leaf->flushedBits = 0;  // a new block in the log; the old one's segments stay till sealed
        leaf->flushedCount = 0;
        leaf->firstTail = leaf->sealing->firstTail;
        leaf->openedAt = leaf->sealing->openedAt;
        leaf->sealing.reset();
    }
}

// The file cannot be written and memory holds too much: the older half of what waits goes.
void Store::dropOldestUnwritten() {
    std::uint64_t oldest = nextSequence_;
    for (StoredLeaf* leaf : byId_) {
        if (leaf->open.count() > 0) {
            oldest = std::min(oldest, leaf->open.firstSequence());
        }
    }
    const std::uint64_t keepFrom = oldest + (nextSequence_ - oldest) / 2;
    std::uint64_t dropped = 0;
    for (StoredLeaf* leaf : byId_) {
        if (leaf->open.count() == 0 || leaf->open.firstSequence() >= keepFrom) {
            continue;
        }
        std::vector<Sample> samples;
        std::string why;
        decodeBlock(leaf->open.bytes(), samples, why);
        BlockEncoder kept;
        for (const Sample& sample : samples) {
            if (sample.sequence >= keepFrom) {
                kept.add(rawOf(sample));
            }
        }
        dropped += leaf->open.count() - kept.count();
        leaf->open = std::move(kept);
        leaf->flushedBits = 0;  // a new block in the log; the old one's segments stay till sealed
        leaf->flushedCount = 0;
    }
    unwritten_ -= dropped;
    counts_.dropped += dropped;
    tlog::warning("History: %llu of the oldest unwritten samples dropped",
                  static_cast<unsigned long long>(dropped));
}

bool Store::applyRetention(double keep) {
    std::uint64_t deleted = 0;
    const char* why = nullptr;
    if (settings_.keepDays > 0) {
        Statement old(db_, "DELETE FROM blocks WHERE max_time < ?");
        old.bind(1, nowTicks() - settings_.keepDays * kTicksPerDay);
        if (old.step() == SQLITE_DONE && sqlite3_changes(db_) > 0) {
            deleted += sqlite3_changes(db_);
            why = "older than TELVANE_HISTORY_DAYS";
        }
    }
    if (settings_.maxBytes > 0) {
        // The oldest rows first (blocks go in as they are sealed, so row order is age order),
        // down to nine tenths of the bound so that a trim is not needed at every seal.
        const std::uint64_t bound = static_cast<std::uint64_t>(fileBudget());
        for (int round = 0; round < 64 && usedBytes() > bound; ++round) {
            const std::uint64_t used = usedBytes();
            std::int64_t rows = 0;
            int rc = SQLITE_OK;
            rows = pragmaNumber(db_, "SELECT count(*) FROM blocks", rc);
            if (rows == 0) {
                break;
            }
            const std::int64_t share = std::max<std::int64_t>(
                1, static_cast<std::int64_t>(rows * (1.0 - keep * bound / used)) + 1);
            Statement trim(db_,
                           "DELETE FROM blocks WHERE rowid IN (SELECT rowid FROM blocks WHERE "
                           "rowid <= (SELECT max(rowid) FROM blocks) - ? ORDER BY rowid LIMIT ?)");
            // The last row of each leaf's (about: the last as many rows as there are leaves)
            // stays, so that every leaf keeps its newest samples.
            trim.bind(1, static_cast<std::int64_t>(leafCount_));
            trim.bind(2, share);
            if (trim.step() != SQLITE_DONE || sqlite3_changes(db_) == 0) {
                break;
            }
            deleted += sqlite3_changes(db_);
            exec(db_, "PRAGMA incremental_vacuum");
            why = "over TELVANE_HISTORY_MAX_MB";
        }
    }
    if (deleted == 0) {
        return false;
    }
    exec(db_, "PRAGMA incremental_vacuum");
    if (!trimmedOnce_) {
        tlog::info("History: the oldest samples of %s go from now on (%s)", settings_.path.c_str(),
                   why);
        trimmedOnce_ = true;
    }
    // Retention takes the oldest first; when what is left spans less than the last minutes,
    // the cap is too small for this bus, which the operator should hear of once.
    constexpr Ticks kRecent = 10 * 60 * 10000000ll;
    if (recentTrimmed_ || why == nullptr || std::strcmp(why, "over TELVANE_HISTORY_MAX_MB") != 0)
        return true;
    // Row order is seal order: the first row is about the oldest kept, the last the newest.
    int rc = SQLITE_OK;
    const std::int64_t oldest =
        pragmaNumber(db_, "SELECT min_time FROM blocks ORDER BY rowid LIMIT 1", rc);
    const std::int64_t newest =
        pragmaNumber(db_, "SELECT max_time FROM blocks ORDER BY rowid DESC LIMIT 1", rc);
    if (rc == SQLITE_OK && newest > 0 && newest - oldest < kRecent) {
        tlog::warning(
            "History: TELVANE_HISTORY_MAX_MB=%lld holds less than the last 10 minutes "
            "of this bus; the history kept is that short",
            static_cast<long long>(settings_.maxBytes >> 20));
        recentTrimmed_ = true;
    }
    return true;
}

// --- Reader ---------------------------------------------------------------------------------

bool Store::readRaw(std::u16string_view itemPath, Ticks from, Ticks to, bool newestFirst,
                    const Position* resume, std::size_t limit, std::vector<Sample>& out,
                    std::string& error) {
    if (from > to) {
        std::swap(from, to);
    }
    // The blocks that may hold samples in range, found by their time spans alone (no data is
    // read for them yet); the open block, copied, has row 0, a block being sealed row -1.
    struct Span {
        std::int64_t row;
        Ticks min, max;
    };
    std::vector<Span> spans;
    std::string openBlock, sealingBlock;
    std::uint64_t sealingFirst = 0;
    std::int64_t leafId = 0;
    Lease reader(*this);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = byPath_.find(itemPath);
        if (found == byPath_.end()) {
            return true;
        }
        const StoredLeaf& leaf = *found->second;
        leafId = leaf.id;
        if (leaf.open.count() > 0 && leaf.open.maxTime() >= from && leaf.open.minTime() <= to) {
            openBlock = leaf.open.bytes();
            spans.push_back({0, leaf.open.minTime(), leaf.open.maxTime()});
        }
        const StoredLeaf::Sealing* sealing = leaf.sealing.get();
        if (sealing != nullptr && sealing->maxTime >= from && sealing->minTime <= to) {
            sealingBlock = sealing->bytes;
            sealingFirst = sealing->firstSequence;
            spans.push_back({-1, sealing->minTime, sealing->maxTime});
        }
        // The file as it is now, with memory as it is now: a block the flush seals meanwhile is
        // in both or in memory alone.
        if (!reader.begin(error)) {
            return false;
        }
    }
    if (reader) {
        Statement& select = reader->spans;
        select.bind(1, leafId);
        select.bind(2, from);
        select.bind(3, to);
        while (select.step() == SQLITE_ROW) {
            spans.push_back({select.integer(0), select.integer(1), select.integer(2)});
            if (!sealingBlock.empty() &&
                static_cast<std::uint64_t>(select.integer(3)) == sealingFirst) {
                sealingBlock.clear();  // committed: read from the file alone
            }
        }
        const int rc = select.rc;
        select.reset();
        if (rc != SQLITE_DONE) {
            error = reader->failure();
            return false;
        }
    }
    // Blocks are decoded from the edge the read begins at: once `limit` samples are kept and
    // the next block lies wholly beyond the last of them, no later block can change the answer,
    // so a bound or a short page reads only the blocks it needs, not the leaf's whole past.
    std::sort(spans.begin(), spans.end(), [&](const Span& a, const Span& b) {
        return newestFirst ? a.max > b.max : a.min < b.min;
    });
    const auto before = [](const Sample& a, const Sample& b) {
        return a.time != b.time ? a.time < b.time : a.sequence < b.sequence;
    };
    const auto ranksFirst = [&](const Sample& a, const Sample& b) {
        return newestFirst ? before(b, a) : before(a, b);
    };
    const auto unwanted = [&](const Sample& s) {
        if (s.time < from || s.time > to) {
            return true;
        }
        if (resume == nullptr) {
            return false;
        }
        const bool afterResume =
            s.time != resume->time ? s.time > resume->time : s.sequence > resume->sequence;
        const bool atResume = s.time == resume->time && s.sequence == resume->sequence;
        return newestFirst ? (afterResume || atResume) : !afterResume;
    };
    std::vector<Sample> samples;
    for (const Span& span : spans) {
        if (limit > 0 && samples.size() >= limit) {
            const Ticks last = samples[limit - 1].time;
            if (newestFirst ? span.max < last : span.min > last) {
                break;
            }
        }
        std::string block;
        if (span.row == 0) {
            block = std::move(openBlock);
        } else if (span.row < 0) {
            block = std::move(sealingBlock);
        } else {
            Statement& select = reader->block;
            select.bind(1, span.row);
            const int rc = select.step();
            if (rc == SQLITE_ROW) {
                block = select.blob(0);
            }
            select.reset();
            if (rc != SQLITE_ROW) {
                error = reader->failure();  // the snapshot holds every row it listed
                return false;
            }
        }
        if (block.empty()) {
            continue;
        }
        std::string why;
        const std::size_t had = samples.size();
        if (!decodeBlock(block, samples, why)) {
            tlog::warning("History: a damaged block of %s is passed over (%s)",
                          unicode::toUtf8(itemPath).c_str(), why.c_str());
        }
        samples.erase(std::remove_if(samples.begin() + had, samples.end(), unwanted),
                      samples.end());
        if (limit > 0) {
            std::sort(samples.begin(), samples.end(), ranksFirst);
            samples.resize(std::min(samples.size(), limit));
        }
    }
    if (limit == 0) {
        std::sort(samples.begin(), samples.end(), ranksFirst);
    }
    out.insert(out.end(), std::make_move_iterator(samples.begin()),
               std::make_move_iterator(samples.end()));
    return true;
}

bool Store::readChanges(std::uint64_t after, std::size_t limit, std::vector<Change>& out,
                        std::string& error) {
    const std::unique_ptr<ChangeCursor> cursor = changes(after, UINT64_MAX);
    for (std::size_t left = limit == 0 ? SIZE_MAX : limit; left > 0;) {
        const std::size_t before = out.size();
        if (!cursor->next(std::min<std::size_t>(left, 65536), out, error)) {
            return false;
        }
        if (out.size() == before) {
            break;
        }
        left -= out.size() - before;
    }
    return true;
}

LivePosition Store::livePosition() {
    std::lock_guard<std::mutex> guard(mutex_);
    return LivePosition{base_, taken_};
}

// Counted by whole blocks: those at either end may hold samples outside the range (and a block
// being sealed may be counted twice).
std::uint64_t Store::countChanges(std::uint64_t after, std::uint64_t before) {
    std::uint64_t count = 0;
    const auto inRange = [&](std::uint64_t first, std::uint64_t last) {
        return last > after && first < before;
    };
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const StoredLeaf* leaf : byId_) {
            if (leaf->open.count() > 0 &&
                inRange(leaf->open.firstSequence(), leaf->open.lastSequence())) {
                count += leaf->open.count();
            }
            if (leaf->sealing &&
                inRange(leaf->sealing->firstSequence, leaf->sealing->lastSequence)) {
                count += leaf->sealing->count;
            }
        }
    }
    Lease reader(*this);
    std::string error;
    if (reader.begin(error) && reader) {
        Statement sum(reader->db,
                      "SELECT sum(samples) FROM blocks WHERE last_seq > ? AND +first_seq < ?");
        sum.bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(after, INT64_MAX)));
        sum.bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(before, INT64_MAX)));
        if (sum.step() == SQLITE_ROW) {
            count += static_cast<std::uint64_t>(sum.integer(0));
        }
    }
    return count;
}

std::int64_t Store::viewChanges(std::uint64_t after, std::uint64_t before,
                                std::vector<BlockRow>& open, std::vector<BlockRow>& holding,
                                std::string& error) {
    Lease reader(*this);
    std::vector<BlockRow> sealing;
    {
        // Memory and the file's snapshot taken together: a block being sealed is in memory, and
        // in the snapshot too once its flush has committed.
        std::lock_guard<std::mutex> guard(mutex_);
        for (const StoredLeaf* leaf : byId_) {
            if (leaf->open.count() > 0 && leaf->open.lastSequence() > after &&
                leaf->open.firstSequence() < before) {
                open.push_back(
                    BlockRow{0, leaf->id, leaf->open.firstSequence(), leaf->open.bytes()});
            }
            const StoredLeaf::Sealing* block = leaf->sealing.get();
            if (block != nullptr && block->lastSequence > after && block->firstSequence < before) {
                sealing.push_back(BlockRow{0, leaf->id, block->firstSequence, block->bytes});
            }
        }
        if (!reader.begin(error)) {
            return -1;
        }
    }
    if (!reader) {
        open.insert(open.end(), std::make_move_iterator(sealing.begin()),
                    std::make_move_iterator(sealing.end()));
        return 0;
    }
    for (BlockRow& block : sealing) {
        if (!reader->holdsBlock(block.leaf, block.firstSequence)) {
            open.push_back(std::move(block));
        }
    }
    Statement select(reader->db,
                     "SELECT rowid, leaf, first_seq, data FROM blocks WHERE last_seq > ? AND "
                     "+first_seq <= ?");  // by last_seq: a backlog is the newest blocks
    const auto clamp = [](std::uint64_t v) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
    };
    select.bind(1, clamp(after));
    select.bind(2, clamp(after));
    while (select.step() == SQLITE_ROW) {
        holding.push_back(BlockRow{select.integer(0), select.integer(1),
                                   static_cast<std::uint64_t>(select.integer(2)), select.blob(3)});
    }
    if (select.rc != SQLITE_DONE) {
        error = reader->failure();
        return -1;
    }
    return reader.lastRow();
}

bool Store::sealedBlocks(std::uint64_t from, std::int64_t fromRow, std::uint64_t before,
                         std::int64_t lastRow, std::size_t limit, std::vector<BlockRow>& out,
                         std::string& error) {
    Lease reader(*this);
    if (!reader.begin(error)) {
        return false;
    }
    if (!reader) {
        return true;
    }
    Statement select(reader->db,
                     "SELECT rowid, leaf, first_seq, data FROM blocks WHERE first_seq >= ?1 AND "
                     "first_seq < ?2 AND rowid <= ?3 AND (first_seq > ?1 OR rowid > ?4) ORDER "
                     "BY first_seq, rowid LIMIT ?5");
    select.bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(from, INT64_MAX)));
    select.bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(before, INT64_MAX)));
    select.bind(3, lastRow);
    select.bind(4, fromRow);
    select.bind(5, static_cast<std::int64_t>(limit));
    while (select.step() == SQLITE_ROW) {
        out.push_back(BlockRow{select.integer(0), select.integer(1),
                               static_cast<std::uint64_t>(select.integer(2)), select.blob(3)});
    }
    if (select.rc != SQLITE_DONE) {
        error = reader->failure();
        return false;
    }
    return true;
}

std::u16string Store::pathOf(std::int64_t leafId) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return leafId >= 1 && static_cast<std::size_t>(leafId) <= byId_.size() ? byId_[leafId - 1]->path
                                                                           : std::u16string();
}

bool Store::saveMarks(std::string_view prefix, const Marks& marks, std::string& error) {
    std::lock_guard<std::mutex> write(writeMutex_);
    if (db_ == nullptr) {
        error = "the history is not recorded";
        return false;
    }
    const auto failed = [&] {
        error = std::string("the marks cannot be saved: ") + sqlite3_errmsg(db_);
        exec(db_, "ROLLBACK");
        return false;
    };
    if (exec(db_, "BEGIN IMMEDIATE") != SQLITE_OK) {
        error = std::string("the marks cannot be saved: ") + sqlite3_errmsg(db_);
        return false;
    }
    Statement drop(db_, "DELETE FROM marks WHERE substr(name, 1, ?) = ?");
    drop.bind(1, static_cast<std::int64_t>(prefix.size()));
    drop.bindText(2, prefix);
    if (drop.step() != SQLITE_DONE) {
        return failed();
    }
    Statement save(db_, "INSERT OR REPLACE INTO marks(name, value) VALUES (?, ?)");
    for (const auto& [name, value] : marks) {
        save.bindText(1, name);
        save.bind(2, static_cast<std::int64_t>(value));
        if (save.step() != SQLITE_DONE) {
            return failed();
        }
        save.reset();
    }
    return exec(db_, "COMMIT") == SQLITE_OK || failed();
}

Marks Store::loadMarks(std::string_view prefix) {
    Marks marks;
    Lease reader(*this);
    std::string error;
    if (!reader.begin(error) || !reader) {
        return marks;
    }
    Statement load(reader->db,
                   "SELECT name, value FROM marks WHERE substr(name, 1, ?) = ? ORDER BY name");
    load.bind(1, static_cast<std::int64_t>(prefix.size()));
    load.bindText(2, prefix);
    while (load.step() == SQLITE_ROW) {
        marks.emplace_back(load.text(0), static_cast<std::uint64_t>(load.integer(1)));
    }
    return marks;
}

bool Store::saveMark(std::string_view name, std::uint64_t value, std::string& error) {
    std::lock_guard<std::mutex> write(writeMutex_);
    if (db_ == nullptr) {
        error = "the history is not recorded";
        return false;
    }
    Statement save(db_,
                   "INSERT INTO marks(name, value) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET "
                   "value = excluded.value");
    save.bindText(1, name);
    save.bind(2, static_cast<std::int64_t>(value));
    if (save.step() != SQLITE_DONE) {
        error = std::string("the mark cannot be saved: ") + sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

std::uint64_t Store::loadMark(std::string_view name) {
    Lease reader(*this);
    std::string error;
    if (!reader.begin(error) || !reader) {
        return 0;
    }
    Statement load(reader->db, "SELECT value FROM marks WHERE name = ?");
    load.bindText(1, name);
    return load.step() == SQLITE_ROW ? static_cast<std::uint64_t>(load.integer(0)) : 0;
}

}  // namespace serving::history
