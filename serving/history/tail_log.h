// The tail log of the history file: what each flush adds to the blocks still open, appended to
// files beside the database and synced, so that a second's samples reach the disk once, in about
// their own bits, rather than as whole database pages twice (its write-ahead log, then its
// checkpoint). A restart replays it into blocks; a segment is deleted once every block it holds
// bits of is sealed into the database. Owned by the history store, used by its flushing thread
// only (and at the open); the record codec is pure and any thread may use it.
//
// The log is a row of segments `<database>-tail-<n>`, appended to the newest only. A segment
// opens with a magic and holds records, each framed by its length and CRC-32: a torn last record
// (a power loss in the middle of an append) or damage is found there and cut off, what precedes
// it is kept. A record is the parts of one flush, one a leaf, bit-packed: the leaf as the step
// from the part before, whether it starts a new block, how many samples and bits it adds, and
// the bits themselves exactly as the block's stream continues.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace serving::history {

// The records of one segment's bytes, and where its good part ends.
struct TailSegment {
    std::vector<std::string> records;
    std::size_t goodBytes = 0;  // up to the end of the last good record
    std::string damage;         // what follows goodBytes, in words (empty: nothing)
};
TailSegment readTailSegment(std::string_view bytes);

// One leaf's part of a record, as read back.
struct TailPart {
    std::int64_t leaf = 0;
    bool startsBlock = false;
    std::uint64_t samples = 0;
    std::uint64_t bits = 0;
    std::string stream;  // the bits, from the first bit of its first byte (the last one padded)
};

// Builds one record.
class TailRecordWriter {
  public:
    // The bits [fromBit, toBit) of `stream` (a block's stream, most significant bit first).
    void add(std::int64_t leaf, bool startsBlock, std::uint64_t samples, std::string_view stream,
             std::size_t fromBit, std::size_t toBit);
    bool empty() const { return parts_ == 0; }
    // The record (the part count in its first 32 bits, then the parts); the writer is empty
    // again.
    std::string finish();

  private:
    void put(std::uint64_t value, unsigned width);
    void putNumber(std::uint64_t value);

    std::string bits_;
    unsigned used_ = 0;  // bits used in the last byte (0: a new one is needed)
    std::int64_t lastLeaf_ = 0;
    std::size_t parts_ = 0;
};

// Appends the first `moreBits` bits of `more` to a stream of `bits` bits (both most significant
// bit first), as a block's stream would have grown.
void appendBits(std::string& stream, std::size_t& bits, std::string_view more,
                std::size_t moreBits);

// The parts of one record, appended to `out`; false (with `error`) when the record is not well
// formed: leaves above `maxLeaf`, counts past the bounds, bits past the end.
bool readTailRecord(std::string_view record, std::int64_t maxLeaf, std::vector<TailPart>& out,
                    std::string& error);

class TailLog {
  public:
    explicit TailLog(std::string databasePath);
    ~TailLog();
    TailLog(const TailLog&) = delete;
    TailLog& operator=(const TailLog&) = delete;

    // Every good record of every segment on the disk, oldest first; damage is said in one log
    // line a segment. Appends go to a new segment after them.
    std::vector<std::string> load();
    // Appends one record to the newest segment and syncs it. On failure the segment is cut back
    // to where it was (or, if that fails, the next append starts a new segment).
    bool append(std::string_view record, std::string& error);
    // The number of the segment the next append goes to.
    std::uint64_t segment() const { return newest_; }
    // The next append starts a new segment.
    void rotate();
    // Deletes the segments numbered below `below`.
    void release(std::uint64_t below);
    // Renames every segment to `<asidePath>-tail-<n>` (the database was set aside).
    void moveAside(const std::string& asidePath);
    // The bytes of all segments; the bytes and age (monotonic seconds) of the newest.
    std::uint64_t bytes() const;
    std::uint64_t newestBytes() const;
    std::int64_t newestSince() const { return newestSince_; }

  private:
    struct Segment {
        std::uint64_t number = 0;
        std::uint64_t bytes = 0;
    };
    std::string nameOf(std::uint64_t number) const;
    void list();  // the segments on the disk, their sizes unread
    bool openNewest(std::string& error);
    void closeNewest();

    std::string path_;
    std::vector<Segment> segments_;  // on the disk, oldest first
    std::uint64_t newest_ = 1;
    int fd_ = -1;  // the newest segment, open for appends
    std::int64_t newestSince_ = 0;
};

}  // namespace serving::history
