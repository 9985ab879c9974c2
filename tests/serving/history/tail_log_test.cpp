// The history's tail log: records of bit-packed parts come back exactly as they went, a segment
// torn or damaged keeps the records before the damage and says in one line what it dropped, and
// segments follow one another and go when released (the store's use of it is in
// history_store_test.cpp).
#include "serving/history/tail_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/win/test_environment.h"

namespace {

using namespace serving::history;

// A stream of `bits` pseudo-random bits (the last byte padded with zeros).
std::string randomStream(std::size_t bits, std::uint32_t seed) {
    std::mt19937 noise(seed);
    std::string s((bits + 7) / 8, '\0');
    for (char& c : s) {
        c = static_cast<char>(noise());
    }
    if (bits % 8 != 0) {
        s.back() =
            static_cast<char>(static_cast<unsigned char>(s.back()) & (0xFF << (8 - bits % 8)));
    }
    return s;
}

// The bits [from, to) of `stream`, as a stream of their own.
std::string slice(const std::string& stream, std::size_t from, std::size_t to) {
    std::string out;
    std::size_t bits = 0;
    for (std::size_t bit = from; bit < to; ++bit) {
        const bool one = (static_cast<unsigned char>(stream[bit / 8]) >> (7 - bit % 8)) & 1;
        if (bits % 8 == 0) {
            out.push_back('\0');
        }
        if (one) {
            out.back() =
                static_cast<char>(static_cast<unsigned char>(out.back()) | (0x80 >> (bits % 8)));
        }
        ++bits;
    }
    return out;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> segmentsOf(const std::string& database) {
    std::vector<std::filesystem::path> out;
    const std::filesystem::path db(database);
    for (const auto& entry : std::filesystem::directory_iterator(db.parent_path())) {
        if (entry.path().filename().string().rfind(db.filename().string() + "-tail-", 0) == 0) {
            out.push_back(entry.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(TailRecord, PartsComeBackBitForBit) {
    const struct {
        std::int64_t leaf;
        bool starts;
        std::uint64_t samples;
        std::size_t from, to;  // of a 4,000-bit stream
    } parts[] = {
        {1, true, 1, 0, 45},         // the first leaf, a new block, one sample
        {2, false, 1, 45, 91},       // the next leaf, from inside a byte
        {3, false, 3, 91, 91},       // no bits
        {200, true, 126, 7, 8},      // a step of many leaves, one bit; samples at the escape
        {201, false, 127, 8, 3999},  // samples and bits past the short form
        {1u << 20, false, 1000000, 100, 164},
    };
    TailRecordWriter writer;
    std::vector<std::string> streams;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        streams.push_back(randomStream(4000, std::uint32_t(i + 1)));
        writer.add(parts[i].leaf, parts[i].starts, parts[i].samples, streams[i], parts[i].from,
                   parts[i].to);
    }
    const std::string record = writer.finish();
    EXPECT_TRUE(writer.empty());
    std::vector<TailPart> back;
    std::string error;
    ASSERT_TRUE(readTailRecord(record, 1 << 20, back, error)) << error;
    ASSERT_EQ(back.size(), std::size(parts));
    for (std::size_t i = 0; i < back.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back[i].leaf, parts[i].leaf);
        EXPECT_EQ(back[i].startsBlock, parts[i].starts);
        EXPECT_EQ(back[i].samples, parts[i].samples);
        EXPECT_EQ(back[i].bits, parts[i].to - parts[i].from);
        EXPECT_EQ(back[i].stream, slice(streams[i], parts[i].from, parts[i].to));
    }
    // Parts appended to one another give the stream they were cut from.
    std::string joined;
    std::size_t bits = 0;
    appendBits(joined, bits, slice(streams[0], 0, 13), 13);
    appendBits(joined, bits, slice(streams[0], 13, 45), 32);
    EXPECT_EQ(bits, 45u);
    EXPECT_EQ(joined, slice(streams[0], 0, 45));
}

TEST(TailRecord, ARecordNotWellFormedIsRefused) {
    TailRecordWriter writer;
    const std::string stream = randomStream(64, 9);
    writer.add(5, true, 1, stream, 0, 64);
    const std::string record = writer.finish();
    std::vector<TailPart> back;
    std::string error;
    const struct {
        const char* name;
        std::string record;
        std::int64_t maxLeaf;
    } refused[] = {
        {"a leaf the file does not have", record, 4},
        {"bits past the end", record.substr(0, record.size() - 2), 10},
        {"bytes after its parts", record + std::string(2, '\0'), 10},
        {"no part count", std::string(), 10},
        {"a count of more parts than bits", std::string("\xff\xff\xff\xff", 4), 10},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        back.clear();
        error.clear();
        EXPECT_FALSE(readTailRecord(r.record, r.maxLeaf, back, error));
        EXPECT_TRUE(back.empty());
        EXPECT_FALSE(error.empty());
    }
    EXPECT_TRUE(readTailRecord(record, 5, back, error)) << error;
}

TEST(TailLogFile, ATornOrDamagedSegmentKeepsTheRecordsBeforeAndSaysWhatWentInOneLine) {
    testing_env::TempFolder folder;
    const std::string database = folder / "history.sqlite";
    std::vector<std::string> records = {"first", std::string(300, 'x'), "third"};
    {
        TailLog log(database);
        log.load();
        std::string error;
        for (const std::string& r : records) {
            ASSERT_TRUE(log.append(r, error)) << error;
        }
        EXPECT_EQ(log.bytes(), log.newestBytes());
    }
    const std::vector<std::filesystem::path> files = segmentsOf(database);
    ASSERT_EQ(files.size(), 1u);
    const std::string whole = readFile(files[0]);
    EXPECT_EQ(readTailSegment(whole).records, records);
    if (const char* dir = std::getenv("TELVANE_FUZZ_SEED_DIR")) {
        std::ofstream(std::string(dir) + "/three_records", std::ios::binary) << whole;
    }
    const std::size_t lastStart = whole.size() - 8 - records.back().size();
    std::string flipped = whole;
    flipped[lastStart - 10] ^= 0x40;  // inside the second record
    const struct {
        const char* name;
        std::string bytes;
        std::size_t kept;
        const char* damage;
    } cases[] = {
        {"torn in its frame", whole.substr(0, lastStart + 3), 2, "torn"},
        {"torn in its payload", whole.substr(0, whole.size() - 1), 2, "torn"},
        {"a byte changed", flipped, 1, "damaged"},
        {"garbage after it", whole + "garbage!garbage!", 3, "damaged"},
        {"not a tail log", "SQLite format 3", 0, "not a tail log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TailSegment read = readTailSegment(c.bytes);
        EXPECT_EQ(read.records,
                  std::vector<std::string>(records.begin(), records.begin() + c.kept));
        EXPECT_NE(read.damage.find(c.damage), std::string::npos) << read.damage;
        {
            std::ofstream out(files[0], std::ios::binary | std::ios::trunc);
            out << c.bytes;
        }
        testing_env::LogCapture said;
        TailLog log(database);
        EXPECT_EQ(log.load().size(), c.kept);
        const std::string text = said.text();
        EXPECT_NE(text.find("dropped"), std::string::npos) << text;
        EXPECT_EQ(text.find("dropped"), text.rfind("dropped"));  // one line
    }
}

TEST(TailLogFile, SegmentsFollowEachOtherAndGoWhenReleased) {
    testing_env::TempFolder folder;
    const std::string database = folder / "history.sqlite";
    std::string error;
    {
        TailLog log(database);
        EXPECT_TRUE(log.load().empty());
        ASSERT_TRUE(log.append("a", error)) << error;
        const std::uint64_t first = log.segment();
        log.rotate();
        ASSERT_TRUE(log.append("b", error)) << error;
        EXPECT_EQ(log.segment(), first + 1);
        EXPECT_EQ(segmentsOf(database).size(), 2u);
        log.release(first + 1);  // the first goes
        EXPECT_EQ(segmentsOf(database).size(), 1u);
        ASSERT_TRUE(log.append("c", error)) << error;
    }
    TailLog log(database);
    EXPECT_EQ(log.load(), (std::vector<std::string>{"b", "c"}));
    ASSERT_TRUE(log.append("d", error)) << error;  // into a segment after them
    EXPECT_EQ(segmentsOf(database).size(), 2u);
    log.release(std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(segmentsOf(database).empty());
    EXPECT_EQ(log.bytes(), 0u);
}

}  // namespace
