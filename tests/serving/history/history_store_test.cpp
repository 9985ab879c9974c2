// The history store: the block codec against every kind of value and damaged bytes, and the file
// (reads by path across restarts, recovery of what a crash left, bad files, unwritable folders,
// retention, a full disk).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/unicode/utf8.h"
#include "serving/history/block_codec.h"
#include "serving/history/history_store.h"
#include "serving/history/tail_log.h"
#include "tests/win/test_environment.h"

namespace {

using namespace serving::history;

constexpr Ticks kSecond = 10000000;
// A day ago: well inside the days kept.
const Ticks kStart = [] {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return Ticks(fileTimeTicks(now)) - 86400 * kSecond;
}();

RawSample floatSample(Ticks time, std::uint64_t sequence, float value,
                      std::uint16_t quality = 0xC0) {
    RawSample s;
    s.time = time;
    s.sequence = sequence;
    s.quality = quality;
    s.vt = VT_R4;
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    s.bits = bits;
    return s;
}

RawSample numberSample(Ticks time, std::uint64_t sequence, std::uint16_t vt, std::uint64_t bits) {
    RawSample s;
    s.time = time;
    s.sequence = sequence;
    s.quality = 0xC0;
    s.vt = vt;
    s.bits = bits;
    return s;
}

std::uint64_t bitsOf(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The sample as the codec sees it, for comparing exactly (NaN bits included).
struct Flat {
    Ticks time;
    std::uint64_t sequence;
    std::uint16_t quality;
    std::uint16_t vt;
    std::uint64_t bits;
    std::u16string text;
    bool operator==(const Flat& o) const {
        return time == o.time && sequence == o.sequence && quality == o.quality && vt == o.vt &&
               bits == o.bits && text == o.text;
    }
};

Flat flat(const RawSample& s) {
    return Flat{
        s.time,
        s.sequence,
        s.quality,
        s.vt,
        s.vt == VT_R4 ? (s.bits & 0xFFFFFFFFu) : (s.vt == VT_BSTR || s.vt == VT_EMPTY ? 0 : s.bits),
        std::u16string(s.text)};
}

Flat flat(const Sample& s) {
    Flat f{s.time, s.sequence, s.quality, s.value.vt, 0, {}};
    switch (s.value.vt) {
        case VT_R4: {
            std::uint32_t b;
            std::memcpy(&b, &s.value.fltVal, sizeof b);
            f.bits = b;
            break;
        }
        case VT_R8:
        case VT_DATE:
            f.bits = bitsOf(s.value.dblVal);
            break;
        case VT_UI8:
            f.bits = s.value.ullVal;
            break;
        case VT_BSTR:
            f.text = win::bstrText(s.value.bstrVal);
            break;
        default:
            break;
    }
    return f;
}

std::vector<Flat> flatAll(const std::vector<Sample>& samples) {
    std::vector<Flat> out;
    for (const Sample& s : samples) {
        out.push_back(flat(s));
    }
    return out;
}

// Blocks the codec tests make, kept for the fuzzer's seeds when TELVANE_FUZZ_SEED_DIR is set.
void keepSeed(const std::string& name, const std::string& block) {
    if (const char* dir = std::getenv("TELVANE_FUZZ_SEED_DIR")) {
        std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << block;
    }
}

struct CodecCase {
    const char* name;
    std::vector<RawSample> samples;
};

std::vector<CodecCase> codecCases() {
    std::vector<CodecCase> cases;
    std::vector<RawSample> sine;
    std::mt19937 jitter(7);
    for (int i = 0; i < 600; ++i) {
        sine.push_back(floatSample(kStart + i * kSecond + jitter() % 2000, 100 + i * 2232,
                                   50.0f + 20.0f * std::sin(i / 30.0f)));
    }
    cases.push_back({"sine_1hz", sine});
    // As a busy bus gives them: the sequence steps by the writes of all leaves in between (about
    // 20,000, give or take 2,000; the first second more, with the names written once), the time
    // by a second give or take 5 ms, a value in half steps.
    std::vector<RawSample> busy;
    std::uint64_t sequence = 1ull << 40;
    float walk = 100.0f;
    for (int i = 0; i < 600; ++i) {
        sequence += (i == 1 ? 26000 : 18000) + jitter() % 4000;
        walk += jitter() % 2 ? 0.5f : -0.5f;
        busy.push_back(floatSample(kStart + i * kSecond + jitter() % 50000, sequence, walk,
                                   i % 100 == 99 ? 0x18 : 0xC0));
    }
    cases.push_back({"busy_bus_steps", busy});
    cases.push_back({"far_apart_numbers",
                     {numberSample(kStart, 1, VT_UI8, 0), numberSample(kStart, 2, VT_UI8, ~0ull),
                      numberSample(kStart, 3, VT_UI8, 1ull << 63),
                      numberSample(kStart, 4, VT_UI8, (1ull << 63) - 1),
                      numberSample(kStart, 5, VT_R8, bitsOf(-1e308)),
                      numberSample(kStart, 6, VT_R8, bitsOf(1e308)),
                      numberSample(kStart, 7, VT_R8, bitsOf(-0.0)),
                      numberSample(kStart, 8, VT_R8, bitsOf(5e-324)),
                      floatSample(kStart, 9, -std::numeric_limits<float>::max()),
                      floatSample(kStart, 10, std::numeric_limits<float>::max()),
                      floatSample(kStart, 11, -std::numeric_limits<float>::quiet_NaN())}});
    std::vector<RawSample> constant;
    for (int i = 0; i < 100; ++i) {
        constant.push_back(floatSample(kStart + i * kSecond, i + 1, 42.5f));
    }
    cases.push_back({"constant", constant});
    cases.push_back({"odd_floats",
                     {floatSample(kStart, 1, std::numeric_limits<float>::quiet_NaN()),
                      floatSample(kStart + 1, 2, std::numeric_limits<float>::infinity()),
                      floatSample(kStart + 2, 3, -0.0f), floatSample(kStart + 3, 4, 0.0f),
                      floatSample(kStart + 4, 5, std::numeric_limits<float>::denorm_min()),
                      floatSample(kStart + 5, 6, -std::numeric_limits<float>::max())}});
    RawSample text1;
    text1.time = kStart;
    text1.sequence = 10;
    text1.quality = 0xC0;
    text1.vt = VT_BSTR;
    text1.text = u"Channel 01";
    RawSample text2 = text1;
    text2.sequence = 11;
    RawSample text3 = text1;
    text3.sequence = 12;
    text3.text = u"";
    RawSample text4 = text1;
    text4.sequence = 13;
    text4.text = u"\u00e9\u20ac\xd800";
    cases.push_back({"texts", {text1, text2, text3, text4}});
    RawSample empty;
    empty.time = kStart;
    empty.sequence = 1;
    cases.push_back(
        {"types_change",
         {empty, floatSample(kStart + 1, 2, 1.5f), numberSample(kStart + 2, 3, VT_R8, bitsOf(2.5)),
          numberSample(kStart + 3, 4, VT_UI8, 0xFFFFFFFFFFFFFFFFull),
          numberSample(kStart + 4, 5, VT_DATE, bitsOf(46000.25)), text1,
          floatSample(kStart + 6, 70, 1.5f)}});
    cases.push_back(
        {"qualities_and_time_going_back",
         {floatSample(kStart, 5, 1.0f, 0xC0), floatSample(kStart - 1000 * kSecond, 6, 1.0f, 0x18),
          floatSample(kStart - 1000 * kSecond, 7, 1.0f, 0x08),
          floatSample(std::numeric_limits<Ticks>::max(), 1ull << 62, 2.0f, 0),
          floatSample(std::numeric_limits<Ticks>::min(), 8, 3.0f, 0xFFFF)}});
    return cases;
}

TEST(BlockCodec, EverySampleComesBackExactlyAsItWent) {
    for (const CodecCase& c : codecCases()) {
        SCOPED_TRACE(c.name);
        BlockEncoder encoder;
        std::vector<Flat> expected;
        for (const RawSample& s : c.samples) {
            encoder.add(s);
            expected.push_back(flat(s));
        }
        EXPECT_EQ(encoder.count(), c.samples.size());
        const std::string block = encoder.bytes();
        keepSeed(c.name, block);
        std::vector<Sample> back;
        std::string error;
        ASSERT_TRUE(decodeBlock(block, back, error)) << error;
        EXPECT_EQ(flatAll(back), expected);
        // Sealed, the same samples come back from fewer bytes (or as many, for a few).
        std::vector<Sample> decoded;
        ASSERT_TRUE(decodeBlock(block, decoded, error));
        const std::string sealed = sealBlock(decoded);
        keepSeed(std::string(c.name) + "_sealed", sealed);
        EXPECT_EQ(sealed, encoder.sealed());
        EXPECT_LE(sealed.size(), block.size());
        back.clear();
        ASSERT_TRUE(decodeBlock(sealed, back, error)) << error;
        EXPECT_EQ(flatAll(back), expected);
        // The stream only grows at its end: an encoder that went on holds the same first bits.
        BlockEncoder longer = encoder;
        longer.add(floatSample(kStart, 1u << 30, 9.0f));
        EXPECT_EQ(longer.stream().compare(0, encoder.stream().size() - 1, encoder.stream(), 0,
                                          encoder.stream().size() - 1),
                  0);
    }
}

TEST(BlockCodec, AOneHertzFloatTakesAFewBytesASample) {
    const CodecCase sine = codecCases()[0];
    BlockEncoder encoder;
    for (const RawSample& s : sine.samples) {
        encoder.add(s);
    }
    const double perSample = double(encoder.bytes().size()) / sine.samples.size();
    std::printf("1 Hz float, 0.2 ms jitter: %.2f bytes/sample\n", perSample);
    EXPECT_LE(perSample, 4.5);
    // Steps that jitter cost the jitter's bits, not the steps' size.
    const CodecCase busy = codecCases()[1];
    BlockEncoder busyEncoder;
    for (const RawSample& s : busy.samples) {
        busyEncoder.add(s);
    }
    const double busyPerSample = double(busyEncoder.bytes().size()) / busy.samples.size();
    std::printf("1 Hz float on a busy bus, 5 ms jitter: %.2f bytes/sample\n", busyPerSample);
    EXPECT_LE(busyPerSample, 6.0);
}

// Sealed, a block is coded once as a whole: a number that follows a line or a smooth curve costs
// what it strays from it, a quality that stays nothing; no sample costs more than it did open.
TEST(BlockCodec, ASealedBlockTakesFewerBytesThanItsOpenForm) {
    std::mt19937 jitter(11);
    const auto series = [&](auto value) {
        std::vector<RawSample> out;
        for (int i = 0; i < 300; ++i) {
            out.push_back(
                floatSample(kStart + i * kSecond + jitter() % 2000, 100 + i * 2232, value(i)));
        }
        return out;
    };
    float walk = 50;
    const struct {
        const char* name;
        std::vector<RawSample> samples;
        double atMost;  // sealed bytes a sample
    } cases[] = {
        {"sine of 10 minutes", series([](int i) { return 50.0f + 20.0f * std::sin(i / 95.5f); }),
         3.2},
        {"fast sine", series([](int i) { return 50.0f + 0.5f * std::sin(i * 1.887f); }), 3.2},
        // floats of many exponents, which their order does not follow as a line
        {"sine through zero", series([](int i) { return std::sin(i / 9.5f); }), 3.2},
        {"ramp", series([](int i) { return 1.2f + 0.0053f * float(i % 200); }), 3.0},
        {"walk in half steps", series([&](int) { return walk += (jitter() % 2 ? 0.5f : -0.5f); }),
         3.2},
        {"constant", series([](int) { return 42.5f; }), 2.2},
        {"stamps in whole milliseconds",
         [&] {
             std::vector<RawSample> out = series([](int i) { return 20.0f + 0.25f * (i % 7); });
             const Ticks second = kStart - kStart % kSecond;
             for (std::size_t i = 0; i < out.size(); ++i) {
                 out[i].time = second + Ticks(i) * kSecond + Ticks(jitter() % 3) * 10000;
             }
             return out;
         }(),
         1.4},
        {"stamps in whole seconds, the clock set back",
         [&] {
             std::vector<RawSample> out = series([](int i) { return 1.0f + 0.5f * (i % 3); });
             const Ticks second = kStart - kStart % kSecond;
             for (std::size_t i = 0; i < out.size(); ++i) {
                 out[i].time = second + Ticks(i % 100) * kSecond - Ticks(i / 100) * 3600 * kSecond;
             }
             return out;
         }(),
         1.5},
        {"stamps in whole seconds at the far end of time",  // an origin of ten bytes
         [&] {
             std::vector<RawSample> out = series([](int) { return 2.0f; });
             for (std::size_t i = 0; i < out.size(); ++i) {
                 out[i].time = std::numeric_limits<Ticks>::min() + Ticks(i + 1) * kSecond;
             }
             return out;
         }(),
         1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockEncoder encoder;
        for (const RawSample& s : c.samples) {
            encoder.add(s);
        }
        const std::string sealed = encoder.sealed();
        const double open = double(encoder.bytes().size()) / c.samples.size();
        const double perSample = double(sealed.size()) / c.samples.size();
        std::printf("%s: open %.2f, sealed %.2f bytes/sample\n", c.name, open, perSample);
        EXPECT_LE(perSample, c.atMost);
        EXPECT_LT(perSample, open);
        std::vector<Sample> back;
        std::string error;
        ASSERT_TRUE(decodeBlock(sealed, back, error)) << error;
        ASSERT_EQ(back.size(), c.samples.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            ASSERT_EQ(flat(back[i]), flat(c.samples[i])) << i;
        }
    }
}

TEST(BlockCodec, DamagedBytesAreRefusedAsAWholeNeverReadPast) {
    for (const CodecCase& c : codecCases()) {
        SCOPED_TRACE(c.name);
        BlockEncoder encoder;
        for (const RawSample& s : c.samples) {
            encoder.add(s);
        }
        for (const std::string& block : {encoder.bytes(), encoder.sealed()}) {
            std::vector<Sample> back;
            std::string error;
            // Every cut: refused with nothing added, or (where the cut took only padding) whole.
            for (std::size_t size = 0; size < block.size(); ++size) {
                back.clear();
                if (decodeBlock(std::string_view(block).substr(0, size), back, error)) {
                    EXPECT_EQ(back.size(), c.samples.size());
                } else {
                    EXPECT_TRUE(back.empty());
                    EXPECT_FALSE(error.empty());
                }
            }
            // Every single flipped byte: no crash, and a refusal leaves nothing behind.
            for (std::size_t at = 0; at < block.size(); ++at) {
                std::string damaged = block;
                damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
                back.clear();
                if (!decodeBlock(damaged, back, error)) {
                    EXPECT_TRUE(back.empty());
                }
            }
        }
    }
    std::vector<Sample> back;
    std::string error;
    const struct {
        const char* name;
        std::string bytes;
        const char* why;
    } refused[] = {
        {"empty", "", "format"},
        {"an older format", std::string("\x01\x01\x00", 3), "format"},
        {"unknown format", std::string("\x04\x01\x00", 3), "format"},
        {"sealed, unknown mode", std::string("\x03\x01\x10\x00", 4), "unknown mode"},
        {"sealed, a value line's offset not a float",
         std::string("\x03\x01\x03\x00\x00\x00\x01\x00", 8), "out of bounds"},
        {"sealed, time quantum cut off", std::string("\x03\x01\x08\x80", 4), "quantum is cut"},
        {"sealed, time quantum of 1", std::string("\x03\x01\x08\x01\x00\x00", 6),
         "quantum is out of bounds"},
        {"sealed, mode cut off", std::string("\x03\x01", 2), "mode is cut off"},
        {"sealed, predictor cut off", std::string("\x03\x01\x02\x80", 4), "predictor is cut"},
        {"sealed, predictor out of bounds",
         std::string("\x03\x01\x02\x01\x80\x80\x80\x02\x00\x00\x00", 11), "out of bounds"},
        // a fitted predictor, then steps as expected and a new type VT_R8 with a value
        {"sealed, fitted 64-bit numbers", std::string("\x03\x01\x02\x00\x00\x00\x00\x28\x28", 9),
         "fitted predictor of 64-bit"},
        {"count without end", std::string("\x02\xff\xff\xff", 4), "cut off"},
        {"count past the bytes", std::string("\x02\xff\xff\x7f\x00", 5), "claims more"},
        // steps as expected, a new type 0xFF
        {"unknown type", std::string("\x02\x01\x2f\xf8", 4), "unknown type"},
        // a float whose change claims 41 bits
        {"value wider than its type", std::string("\x02\x01\x28\x27\xfe\x80\0\0\0\0\0", 11),
         "wider than its type"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        back.clear();
        EXPECT_FALSE(decodeBlock(r.bytes, back, error));
        EXPECT_TRUE(back.empty());
        EXPECT_NE(error.find(r.why), std::string::npos) << error;
    }
}

// --- the file ------------------------------------------------------------------------------

struct HistoryFile : ::testing::Test {
    StoreSettings settings() const {
        StoreSettings s;
        s.path = folder / "data/telvane/history.sqlite";
        return s;
    }
    std::unique_ptr<Store> open(const StoreSettings& s) {
        std::string error;
        std::unique_ptr<Store> store = Store::open(s, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    std::vector<Sample> raw(Store& store, std::u16string_view path, bool newestFirst = false,
                            const Position* resume = nullptr, std::size_t limit = 0,
                            Ticks from = std::numeric_limits<Ticks>::min(),
                            Ticks to = std::numeric_limits<Ticks>::max()) {
        std::vector<Sample> out;
        std::string error;
        EXPECT_TRUE(store.readRaw(path, from, to, newestFirst, resume, limit, out, error)) << error;
        return out;
    }
    std::vector<std::string> asideFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder / "data/telvane")) {
            const std::string name = entry.path().filename().string();
            if (name.find(".corrupt-") != std::string::npos &&
                name.find("-wal") == std::string::npos && name.find("-shm") == std::string::npos) {
                names.push_back(name);
            }
        }
        return names;
    }
    // The tail log's segments beside the file.
    std::vector<std::filesystem::path> tailSegments() const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder / "data/telvane")) {
            if (entry.path().filename().string().rfind("history.sqlite-tail-", 0) == 0) {
                out.push_back(entry.path());
            }
        }
        return out;
    }
    static std::vector<float> values(const std::vector<Sample>& samples) {
        std::vector<float> out;
        for (const Sample& s : samples) {
            out.push_back(s.value.fltVal);
        }
        return out;
    }

    testing_env::TempFolder folder;
};

TEST_F(HistoryFile, AHistoryIsFoundByItemPathAcrossRestartsAndCrashes) {
    std::vector<float> expectA, expectB;
    {
        auto store = open(settings());
        // A leaf that never gets a sample is never in the file: the ids in it have a gap.
        store->leaf(u"Dev.C0.value");
        StoredLeaf& a = store->leaf(u"Dev.C1.value");
        StoredLeaf& b = store->leaf(u"Dev.C2.value");
        for (int i = 0; i < 50; ++i) {
            store->append(a, floatSample(kStart + i * kSecond, 0, float(i)));
            store->append(b, floatSample(kStart + i * kSecond, 0, float(-i)));
            expectA.push_back(float(i));
            expectB.push_back(float(-i));
            if (i % 10 == 9) {
                ASSERT_TRUE(store->flush());
            }
        }
        EXPECT_EQ(values(raw(*store, u"Dev.C1.value")), expectA);  // open blocks, from memory
        // Gone without sealing, as in a crash after the last flush: the tails hold everything.
    }
    {
        testing_env::LogCapture log;
        auto store = open(settings());
        EXPECT_NE(log.text().find("100 samples of the last run recovered"), std::string::npos)
            << log.text();
        EXPECT_EQ(values(raw(*store, u"Dev.C1.value")), expectA);
        EXPECT_EQ(values(raw(*store, u"Dev.C2.value")), expectB);
        StoredLeaf& a = store->leaf(u"Dev.C1.value");
        store->append(a, floatSample(kStart + 50 * kSecond, 0, 50.0f));
        expectA.push_back(50.0f);
        ASSERT_TRUE(store->flush(true));  // sealed
    }
    auto store = open(settings());
    const std::vector<Sample> all = raw(*store, u"Dev.C1.value");
    EXPECT_EQ(values(all), expectA);
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_GT(all[i].sequence, all[i - 1].sequence);
    }
    EXPECT_TRUE(raw(*store, u"Dev.Unknown.value").empty());
    // A time range, newest first, and paging with a resume position and a limit.
    const std::vector<Sample> middle = raw(*store, u"Dev.C1.value", true, nullptr, 0,
                                           kStart + 10 * kSecond, kStart + 12 * kSecond);
    EXPECT_EQ(values(middle), (std::vector<float>{12, 11, 10}));
    std::vector<float> paged;
    Position at{};
    for (bool first = true;; first = false) {
        const std::vector<Sample> page =
            raw(*store, u"Dev.C1.value", false, first ? nullptr : &at, 7);
        if (page.empty()) {
            break;
        }
        EXPECT_LE(page.size(), 7u);
        for (const Sample& s : page) {
            paged.push_back(s.value.fltVal);
        }
        at = Position{page.back().time, page.back().sequence};
    }
    EXPECT_EQ(paged, expectA);
    std::vector<float> pagedBack;
    for (bool first = true;; first = false) {
        const std::vector<Sample> page =
            raw(*store, u"Dev.C1.value", true, first ? nullptr : &at, 6);
        if (page.empty()) {
            break;
        }
        for (const Sample& s : page) {
            pagedBack.push_back(s.value.fltVal);
        }
        at = Position{page.back().time, page.back().sequence};
    }
    EXPECT_EQ(pagedBack, std::vector<float>(expectA.rbegin(), expectA.rend()));
}

TEST_F(HistoryFile, ChangesComeInTheOrderTheyWereTakenAndMarksSurvive) {
    std::vector<std::pair<std::u16string, float>> written;
    {
        auto store = open(settings());
        std::vector<StoredLeaf*> leaves;
        for (int l = 0; l < 5; ++l) {
            leaves.push_back(
                &store->leaf(u"D.C" + std::u16string(1, char16_t(u'0' + l)) + u".value"));
        }
        for (int i = 0; i < 300; ++i) {
            const int l = (i * 7) % 5;
            store->append(*leaves[l], floatSample(kStart + i, 0, float(i)));
            written.emplace_back(leaves[l]->path, float(i));
            if (i == 100) {
                ASSERT_TRUE(store->flush(true));
            } else if (i % 30 == 0) {
                ASSERT_TRUE(store->flush());
            }
        }
        std::string error;
        EXPECT_EQ(store->loadMark("forwarded"), 0u);
        ASSERT_TRUE(store->saveMark("forwarded", 123, error)) << error;
        ASSERT_TRUE(store->saveMark("forwarded", 124, error)) << error;
        ASSERT_TRUE(store->flush());
    }
    auto store = open(settings());
    EXPECT_EQ(store->loadMark("forwarded"), 124u);
    EXPECT_EQ(store->loadMark("other"), 0u);
    std::vector<std::pair<std::u16string, float>> read;
    std::uint64_t after = 0;
    for (;;) {
        std::vector<Change> page;
        std::string error;
        ASSERT_TRUE(store->readChanges(after, 40, page, error)) << error;
        if (page.empty()) {
            break;
        }
        EXPECT_LE(page.size(), 40u);
        for (const Change& c : page) {
            EXPECT_GT(c.sample.sequence, after);
            after = c.sample.sequence;
            read.emplace_back(c.itemPath, c.sample.value.fltVal);
        }
    }
    EXPECT_EQ(read, written);
}

// Many leaves written in a shuffled order, over sealed blocks, tails a crash left and open
// blocks, paged through with every page size; a cursor keeps its view while blocks are sealed
// under it; a range stops short of its end; journal numbers give sequences above a base.
TEST_F(HistoryFile, ChangesOfManyLeavesPageInOrderWhateverTheBlocksAre) {
    StoreSettings s = settings();
    s.sealSeconds = 0;  // blocks are sealed a few at every flush: some sealed, some open
    std::vector<std::pair<std::u16string, float>> written;
    std::mt19937 random(7);
    std::vector<std::u16string> paths;
    for (int l = 0; l < 300; ++l) {
        paths.push_back(u"B" + unicode::fromUtf8KeepingBytes(std::to_string(l)) + u".value");
    }
    const auto write = [&](Store& store, int from, int to) {
        for (int i = from; i < to; ++i) {
            const std::u16string& path = paths[random() % paths.size()];
            store.append(store.leaf(path), floatSample(kStart + i, 0, float(i)));
            written.emplace_back(path, float(i));
            if (i % 997 == 0) {
                ASSERT_TRUE(store.flush());
            }
        }
    };
    {
        auto store = open(s);
        write(*store, 0, 6000);
        ASSERT_TRUE(store->flush());  // unsealed blocks stay as tails: recovered at the open
    }
    auto store = open(s);
    write(*store, 6000, 9000);  // open blocks, partly flushed
    const auto readAll = [&](std::uint64_t after, std::uint64_t before, std::size_t page) {
        std::vector<std::pair<std::u16string, float>> read;
        std::vector<std::uint64_t> sequences;
        std::unique_ptr<ChangeCursor> cursor = store->changes(after, before);
        for (;;) {
            std::vector<Change> got;
            std::string error;
            EXPECT_TRUE(cursor->next(page, got, error)) << error;
            if (got.empty()) {
                break;
            }
            EXPECT_LE(got.size(), page);
            for (const Change& c : got) {
                read.emplace_back(c.itemPath, c.sample.value.fltVal);
                sequences.push_back(c.sample.sequence);
            }
        }
        for (std::size_t i = 1; i < sequences.size(); ++i) {
            EXPECT_LT(sequences[i - 1], sequences[i]);
        }
        return std::make_pair(read, sequences);
    };
    for (std::size_t page : {1u, 7u, 1000u, 100000u}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(readAll(0, UINT64_MAX, page).first, written);
    }
    // A range from the middle, and one that ends short.
    const std::vector<std::uint64_t> all = readAll(0, UINT64_MAX, 5000).second;
    ASSERT_EQ(all.size(), written.size());
    const auto [middle, middleSequences] = readAll(all[4000], all[7000], 333);
    EXPECT_EQ(middle, decltype(written)(written.begin() + 4001, written.begin() + 7000));
    // readChanges as before: after a sequence, at most a limit.
    std::vector<Change> some;
    std::string error;
    ASSERT_TRUE(store->readChanges(all[8000], 50, some, error)) << error;
    ASSERT_EQ(some.size(), 50u);
    EXPECT_EQ(some.front().sample.sequence, all[8001]);
    // Blocks sealed while a cursor is half way: it goes on as it began, nothing twice.
    std::unique_ptr<ChangeCursor> cursor = store->changes(0, UINT64_MAX);
    std::vector<Change> first;
    ASSERT_TRUE(cursor->next(4500, first, error));
    ASSERT_TRUE(store->flush(true));
    write(*store, 9000, 9100);  // newer than the cursor's view: may or may not come
    std::vector<Change> rest;
    while (cursor->next(1000, rest, error) && rest.size() % 1000 == 0 && !rest.empty()) {
    }
    first.insert(first.end(), std::make_move_iterator(rest.begin()),
                 std::make_move_iterator(rest.end()));
    ASSERT_GE(first.size(), 9000u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(first[i].itemPath, written[i].first) << i;
        ASSERT_EQ(first[i].sample.value.fltVal, written[i].second) << i;
    }
}

TEST_F(HistoryFile, JournalNumbersGiveSequencesAboveEverySampleAndMarkKept) {
    std::uint64_t base = 0;
    {
        auto store = open(settings());
        base = store->livePosition().base;
        EXPECT_EQ(base, 1u);  // a new file
        StoredLeaf& a = store->leaf(u"J.value");
        store->append(a, floatSample(kStart, 5, 1.0f));
        store->append(a, floatSample(kStart + 1, 9, 2.0f));  // 6 to 8 passed over: a gap
        {
            auto lock = store->lock();
            store->takenLocked(12);
        }
        EXPECT_EQ(store->livePosition().taken, base + 12);
        ASSERT_TRUE(store->flush());
        std::string error;
        // A reader's mark above every sample the file holds (delivered live, never recorded
        // before a kill): the next run's sequences still start above it.
        ASSERT_TRUE(store->saveMarks("r.", {{"r.a", base + 11}, {"r.b", 3}}, error)) << error;
        ASSERT_TRUE(store->saveMarks("q.", {{"q.x", 1}}, error)) << error;
        ASSERT_TRUE(store->saveMarks("r.", {{"r.a", base + 20}}, error)) << error;
    }
    auto store = open(settings());
    const std::vector<Sample> samples = raw(*store, u"J.value");
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].sequence, base + 5);
    EXPECT_EQ(samples[1].sequence, base + 9);
    EXPECT_EQ(store->loadMarks("r."), (Marks{{"r.a", base + 20}}));  // "r.b" replaced away
    EXPECT_EQ(store->loadMarks("q."), (Marks{{"q.x", 1}}));
    const std::uint64_t next = store->livePosition().base;
    EXPECT_EQ(next, base + 21);
    store->append(store->leaf(u"J.value"), floatSample(kStart + 2, 0, 3.0f));
    EXPECT_EQ(raw(*store, u"J.value").back().sequence, next);
}

TEST_F(HistoryFile, ALeafOfManySamplesSealsItsBlockAloneAndACrashLosesNothingTwice) {
    std::vector<float> expect;
    {
        auto store = open(settings());
        StoredLeaf& fast = store->leaf(u"F.value");
        for (std::size_t i = 0; i < kBlockSamples * 2 + 300; ++i) {
            store->append(fast, floatSample(kStart + Ticks(i) * 1000, 0, float(i)));
            expect.push_back(float(i));
            if (i % 500 == 0) {
                ASSERT_TRUE(store->flush());
            }
        }
        ASSERT_TRUE(store->flush());
    }
    auto store = open(settings());
    EXPECT_EQ(values(raw(*store, u"F.value")), expect);
}

TEST_F(HistoryFile, BlocksSealedAFewAFlushAndACrashBetweenKeepEverySampleOnce) {
    StoreSettings s = settings();
    s.sealSeconds = 0;  // every block is due at every flush: 64 of them are sealed a flush
    std::map<std::u16string, std::vector<float>> expect;
    {
        auto store = open(s);
        std::vector<StoredLeaf*> leaves;
        for (int l = 0; l < 150; ++l) {
            leaves.push_back(&store->leaf(u"S" + std::u16string(1, char16_t(u'A' + l % 26)) +
                                          std::u16string(1, char16_t(u'a' + l / 26)) + u".value"));
        }
        for (int i = 0; i < 20; ++i) {
            for (StoredLeaf* leaf : leaves) {
                store->append(*leaf, floatSample(kStart + i * kSecond, 0, float(i)));
                expect[leaf->path].push_back(float(i));
            }
            ASSERT_TRUE(store->flush());
        }
    }
    auto store = open(s);
    for (const auto& [path, want] : expect) {
        EXPECT_EQ(values(raw(*store, path)), want) << unicode::toUtf8(path);
    }
}

TEST_F(HistoryFile, ACrashLosesOnlyATornLastFlushAndTheLogGoesOnceSealed) {
    std::vector<float> expect;
    {
        auto store = open(settings());
        StoredLeaf& a = store->leaf(u"D.C0.value");
        StoredLeaf& b = store->leaf(u"D.C1.value");
        for (int i = 0; i < 30; ++i) {
            store->append(a, floatSample(kStart + i * kSecond, 0, float(i)));
            store->append(b, floatSample(kStart + i * kSecond, 0, float(-i)));
            if (i < 29) {
                expect.push_back(float(i));
            }
            ASSERT_TRUE(store->flush());
        }
        EXPECT_EQ(values(raw(*store, u"D.C0.value")).size(), 30u);  // the tail read from memory
        // Gone without a seal, as at a kill: every flush is in the log.
    }
    const std::vector<std::filesystem::path> files = tailSegments();
    ASSERT_EQ(files.size(), 1u);
    {
        std::ifstream in(files[0], std::ios::binary);
        keepSeed("two_leaves_thirty_flushes",
                 std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    {
        // The power went in the middle of the last flush's append.
        const auto size = std::filesystem::file_size(files[0]);
        std::filesystem::resize_file(files[0], size - 3);
    }
    {
        testing_env::LogCapture said;
        auto store = open(settings());
        const std::string text = said.text();
        EXPECT_NE(text.find("dropped (a torn record)"), std::string::npos) << text;
        EXPECT_NE(text.find("58 samples of the last run recovered"), std::string::npos) << text;
        EXPECT_EQ(values(raw(*store, u"D.C0.value")), expect);
        EXPECT_TRUE(tailSegments().empty());  // in blocks now
        StoredLeaf& a = store->leaf(u"D.C0.value");
        store->append(a, floatSample(kStart + 40 * kSecond, 0, 40.0f));
        expect.push_back(40.0f);
        ASSERT_TRUE(store->flush());
        EXPECT_EQ(tailSegments().size(), 1u);
        ASSERT_TRUE(store->flush(true));  // sealed: no block needs the log
        EXPECT_TRUE(tailSegments().empty());
    }
    auto store = open(settings());
    EXPECT_EQ(values(raw(*store, u"D.C0.value")), expect);
}

TEST_F(HistoryFile, ALogOfAnotherFileOrOfGarbageIsDroppedAndSaidSo) {
    std::filesystem::create_directories(folder / "data/telvane");
    {
        std::ofstream out(settings().path + "-tail-7", std::ios::binary);
        out << "not a log at all";
    }
    {
        // A log that names leaves this (new) file never had.
        TailLog log(settings().path);
        log.load();
        TailRecordWriter writer;
        writer.add(3, true, 1, std::string(8, 'x'), 0, 64);
        std::string error;
        ASSERT_TRUE(log.append(writer.finish(), error)) << error;
    }
    testing_env::LogCapture said;
    auto store = open(settings());
    const std::string text = said.text();
    EXPECT_NE(text.find("not a tail log"), std::string::npos) << text;
    EXPECT_NE(text.find("1 of the 1 records of the tail log"), std::string::npos) << text;
    EXPECT_TRUE(tailSegments().empty());
    EXPECT_TRUE(values(raw(*store, u"D.C0.value")).empty());
}

TEST_F(HistoryFile, ABadFileIsMovedAsideAndANewOneStarted) {
    const auto writeFile = [&](const std::string& bytes) {
        std::filesystem::create_directories(folder / "data/telvane");
        std::ofstream(settings().path, std::ios::binary | std::ios::trunc) << bytes;
    };
    const auto sqlite = [&](const char* sql) {
        std::filesystem::create_directories(folder / "data/telvane");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(settings().path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    const auto ourFileWithOneSample = [&] {
        auto store = open(settings());
        store->append(store->leaf(u"A.value"), floatSample(kStart, 0, 1.0f));
        ASSERT_TRUE(store->flush(true));
    };
    const struct {
        const char* name;
        std::function<void()> make;
        const char* said;
    } cases[] = {
        {"text", [&] { writeFile("name=value\nnot a database at all, but long enough to look\n"); },
         "not a database"},
        {"foreign database", [&] { sqlite("CREATE TABLE t(x); INSERT INTO t VALUES (1);"); },
         "not a history database"},
        {"newer schema",
         [&] {
             ourFileWithOneSample();
             sqlite("PRAGMA user_version=9");
         },
         "newer schema"},
        {"older schema",
         [&] {
             ourFileWithOneSample();
             sqlite("PRAGMA user_version=1");
         },
         "older schema"},
        {"a leaf path twice",
         [&] {
             ourFileWithOneSample();
             sqlite("INSERT INTO leaves(id, path) SELECT id + 1, path FROM leaves");
         },
         "a leaf path twice"},
        {"damaged pages",
         [&] {
             ourFileWithOneSample();
             std::fstream file(settings().path, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(4096);  // the second page onwards: our tables
             const std::string noise(4096 * 3, '\x7f');
             file.write(noise.data(), noise.size());
         },
         "corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder / "data");
        c.make();
        testing_env::LogCapture log;
        auto store = open(settings());
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(asideFiles().size(), 1u);
        const std::string said = log.text();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find("moved aside to " + settings().path + ".corrupt-"), std::string::npos)
            << said;
        EXPECT_TRUE(raw(*store, u"A.value").empty());
        store->append(store->leaf(u"A.value"), floatSample(kStart, 0, 2.0f));
        EXPECT_TRUE(store->flush(true));
        store.reset();
        store = open(settings());
        EXPECT_EQ(values(raw(*store, u"A.value")), std::vector<float>{2.0f});
        EXPECT_EQ(asideFiles().size(), 1u);
    }
}

// A file an earlier server wrote (schema 2: 16 KB pages, blocks of the open format) reads as it
// was, and takes the blocks sealed from then on beside its own.
TEST_F(HistoryFile, AFileOfTheEarlierSchemaReadsAndGoesOn) {
    BlockEncoder old;
    std::vector<float> expected;
    for (int i = 0; i < 50; ++i) {
        expected.push_back(20.0f + 0.25f * i);
        old.add(floatSample(kStart + i * kSecond + (i * 7919) % 3000, 10 + i, expected.back()));
    }
    std::filesystem::create_directories(folder / "data/telvane");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(settings().path.c_str(), &db), SQLITE_OK);
    const std::string schema =
        "PRAGMA page_size=16384; PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL;"
        "CREATE TABLE leaves(id INTEGER PRIMARY KEY, path TEXT NOT NULL);"
        "CREATE TABLE blocks(leaf INTEGER NOT NULL, min_time INTEGER NOT NULL,"
        " max_time INTEGER NOT NULL, first_seq INTEGER NOT NULL, last_seq INTEGER NOT NULL,"
        " samples INTEGER NOT NULL, data BLOB NOT NULL);"
        "CREATE INDEX blocks_by_leaf ON blocks(leaf, max_time);"
        "CREATE INDEX blocks_by_seq ON blocks(last_seq);"
        "CREATE TABLE tails(id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
        "CREATE TABLE marks(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
        "PRAGMA application_id=1414940721; PRAGMA user_version=2;"
        "INSERT INTO leaves VALUES (1, 'A.value');";
    ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO blocks VALUES (1, ?, ?, ?, ?, ?, ?)", -1, &insert,
                                 nullptr),
              SQLITE_OK);
    const std::string bytes = old.bytes();
    ASSERT_EQ(bytes[0], '\x02');
    sqlite3_bind_int64(insert, 1, old.minTime());
    sqlite3_bind_int64(insert, 2, old.maxTime());
    sqlite3_bind_int64(insert, 3, static_cast<std::int64_t>(old.firstSequence()));
    sqlite3_bind_int64(insert, 4, static_cast<std::int64_t>(old.lastSequence()));
    sqlite3_bind_int64(insert, 5, static_cast<std::int64_t>(old.count()));
    sqlite3_bind_blob(insert, 6, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(db);

    testing_env::LogCapture log;
    auto store = open(settings());
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(asideFiles().empty()) << log.text();
    EXPECT_EQ(values(raw(*store, u"A.value")), expected);
    store->append(store->leaf(u"A.value"), floatSample(kStart + 60 * kSecond, 0, 99.0f));
    ASSERT_TRUE(store->flush(true));
    expected.push_back(99.0f);
    store.reset();
    store = open(settings());
    EXPECT_EQ(values(raw(*store, u"A.value")), expected);
    std::vector<Change> changes;
    std::string error;
    ASSERT_TRUE(store->readChanges(0, 0, changes, error)) << error;
    EXPECT_EQ(changes.size(), expected.size());
    store.reset();
    ASSERT_EQ(sqlite3_open(settings().path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(version, 0), 3);  // an older server now refuses it
    sqlite3_finalize(version);
    sqlite3_close(db);
    EXPECT_TRUE(log.text().find("damaged") == std::string::npos) << log.text();
}

TEST_F(HistoryFile, AFolderThatCannotBeWrittenLeavesRecordingOff) {
    std::filesystem::create_directories(folder / "locked");
    ::chmod((folder / "locked").c_str(), 0500);
    testing_env::WithoutFilePrivileges unprivileged;
    if (!unprivileged.effective()) {
        GTEST_SKIP() << "root without the means to drop its file privileges";
    }
    for (const std::string& path :
         {folder / "locked/history.sqlite", folder / "locked/sub/history.sqlite"}) {
        StoreSettings s;
        s.path = path;
        std::string error;
        EXPECT_EQ(Store::open(s, error), nullptr);
        EXPECT_NE(error.find(folder / "locked"), std::string::npos) << error;
    }
}

TEST_F(HistoryFile, TheOldestDataGoesFirstPastTheSizeOrTheAge) {
    StoreSettings s = settings();
    s.maxBytes = 256 << 10;
    testing_env::LogCapture log;
    auto store = open(s);
    std::vector<StoredLeaf*> leaves;
    for (int l = 0; l < 20; ++l) {
        leaves.push_back(&store->leaf(u"L" + std::u16string(1, char16_t(u'a' + l)) + u".value"));
    }
    std::mt19937 noise(1);
    Ticks t = kStart;
    for (int round = 0; round < 60; ++round) {
        for (int i = 0; i < 200; ++i, t += kSecond) {
            for (StoredLeaf* leaf : leaves) {
                store->append(*leaf, floatSample(t, 0, float(noise())));  // incompressible
            }
        }
        ASSERT_TRUE(store->flush(true));
        EXPECT_LE(store->counts().fileBytes, std::uint64_t(s.maxBytes)) << "round " << round;
    }
    const std::vector<Sample> kept = raw(*store, u"La.value");
    ASSERT_FALSE(kept.empty());
    EXPECT_GT(kept.front().time, kStart);      // the oldest went
    EXPECT_EQ(kept.back().time, t - kSecond);  // the newest stayed
    const std::string said = log.text();
    EXPECT_NE(said.find("over TELVANE_HISTORY_MAX_MB"), std::string::npos) << said;
    EXPECT_EQ(said.find("oldest samples"), said.rfind("oldest samples"));  // one line
    EXPECT_GT(store->counts().trims, 1u);

    // By age: a sample older than the days kept goes at the next seal.
    StoreSettings aged = settings();
    aged.path = folder / "aged.sqlite";
    aged.keepDays = 1;
    auto young = open(aged);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const Ticks today = Ticks(fileTimeTicks(now));
    StoredLeaf& leaf = young->leaf(u"A.value");
    young->append(leaf, floatSample(today - 3 * 864000000000ll, 0, 1.0f));
    ASSERT_TRUE(young->flush(true));
    young->append(leaf, floatSample(today, 0, 2.0f));
    ASSERT_TRUE(young->flush(true));
    EXPECT_EQ(values(raw(*young, u"A.value")), std::vector<float>{2.0f});
}

// A bus of many leaves between seals: the file and its log together keep to the cap at every
// flush (within 5 %), the newest samples stay, and a cap that holds less than the last
// minutes says so once.
TEST_F(HistoryFile, TheCapHoldsAtEveryFlushOnABusyBus) {
    StoreSettings s = settings();
    s.maxBytes = 1 << 20;
    testing_env::LogCapture log;
    auto store = open(s);
    std::vector<StoredLeaf*> leaves;
    for (int l = 0; l < 3000; ++l)
        leaves.push_back(&store->leaf(u"Bus.dev" + std::u16string(1, char16_t(u'A' + l % 26)) +
                                      u".ch" + unicode::fromUtf8KeepingBytes(std::to_string(l)) +
                                      u".value"));
    std::mt19937 noise(1);
    Ticks t = kStart;
    std::uint64_t largest = 0;
    for (int second = 0; second < 60; ++second, t += kSecond) {
        for (StoredLeaf* leaf : leaves)
            store->append(*leaf, floatSample(t, 0, float(noise() % 1000)));
        ASSERT_TRUE(store->flush(false));
        // The file, its write-ahead log and its tail log.
        std::uint64_t onDisk = 0;
        const std::string name = std::filesystem::path(s.path).filename().string();
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(s.path).parent_path())) {
            const std::string file = entry.path().filename().string();
            if (file == name || file == name + "-wal" || file.rfind(name + "-tail-", 0) == 0) {
                onDisk += entry.file_size();
            }
        }
        largest = std::max(largest, onDisk);
        EXPECT_LE(onDisk, std::uint64_t(s.maxBytes) * 105 / 100) << "second " << second;
    }
    const std::vector<Sample> newest = raw(*store, leaves.back()->path);
    ASSERT_FALSE(newest.empty());
    EXPECT_EQ(newest.back().time, t - kSecond);
    const std::string said = log.text();
    EXPECT_NE(said.find("holds less than the last 10 minutes"), std::string::npos) << said;
    EXPECT_EQ(said.find("last 10 minutes"), said.rfind("last 10 minutes"));  // one line
    std::printf("largest on disk: %llu bytes of a %lld byte cap\n",
                static_cast<unsigned long long>(largest), static_cast<long long>(s.maxBytes));
}

TEST_F(HistoryFile, AFullDiskKeepsTheNewestInMemoryAndDropsTheOldest) {
    StoreSettings s = settings();
    s.maxUnwritten = 7500;
    testing_env::LogCapture log;
    auto store = open(s);
    StoredLeaf& leaf = store->leaf(u"A.value");
    store->append(leaf, floatSample(kStart, 0, 0.0f));
    ASSERT_TRUE(store->flush(true));
    int pages = 0;
    {
        sqlite3* db = nullptr;
        sqlite3_open(s.path.c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &st, nullptr);
        sqlite3_step(st);
        pages = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    store->limitPagesForTests(pages);
    constexpr int kSamples = 25000;
    std::mt19937 noise(3);
    for (int i = 1; i <= kSamples; ++i) {
        // Incompressible: each flush needs more room than the free pages have.
        store->append(leaf, floatSample(kStart + i * kSecond, 0, float(noise())));
        if (i % 5000 == 0) {
            EXPECT_FALSE(store->flush(i == kSamples));  // more than the free pages hold
        }
    }
    const StoreCounts full = store->counts();
    EXPECT_EQ(full.writeFailures, 5u);
    EXPECT_GT(full.dropped, 0u);
    const std::string said = log.text();
    EXPECT_EQ(said.find("cannot write"), said.rfind("cannot write"));  // one line an episode
    EXPECT_NE(said.find("cannot write"), std::string::npos) << said;
    store->limitPagesForTests(0);
    ASSERT_TRUE(store->flush(true));
    EXPECT_NE(log.text().find("written again"), std::string::npos);
    const std::vector<Sample> kept = raw(*store, u"A.value");
    // The first (written before) and the newest; what went is the oldest of the rest.
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept.front().time, kStart);
    EXPECT_EQ(kept.back().time, kStart + kSamples * kSecond);
    EXPECT_EQ(kept.size() + full.dropped, std::size_t(kSamples) + 1);
    for (std::size_t i = 2; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].time, kept[i - 1].time + kSecond);  // one run, the newest
    }
}

}  // namespace

// A short read (a bound, a page) decodes blocks from the edge it begins at and stops early;
// whatever the blocks' spans (here they overlap, as when a device's clock went back), it gives
// exactly the first samples of the whole read.
TEST_F(HistoryFile, ShortReadsGiveTheFirstSamplesOfTheWholeRead) {
    auto store = open(settings());
    StoredLeaf& leaf = store->leaf(u"B.value");
    int value = 0;
    for (int block = 0; block < 4; ++block) {
        // Each block spans 0..2999 s moved by 1000 s a block, two of them going back.
        const Ticks offset = Ticks(block == 2 ? 0 : block * 1000) * kSecond;
        for (int i = 0; i < 3000; i += 7)
            store->append(leaf,
                          floatSample(kStart + offset + Ticks(i) * kSecond, 0, float(value++)));
        ASSERT_TRUE(store->flush(true));
    }
    for (int i = 0; i < 50; ++i)  // and an open block
        store->append(leaf, floatSample(kStart + Ticks(i) * 97 * kSecond, 0, float(value++)));
    const Ticks lo = kStart + 1500 * kSecond, hi = kStart + 2500 * kSecond;
    for (bool newestFirst : {false, true}) {
        const std::vector<Sample> all = raw(*store, u"B.value", newestFirst, nullptr, 0, lo, hi);
        ASSERT_GT(all.size(), 100u);
        for (std::size_t limit :
             {std::size_t(1), std::size_t(3), std::size_t(100), all.size() + 5}) {
            const std::vector<Sample> some =
                raw(*store, u"B.value", newestFirst, nullptr, limit, lo, hi);
            const std::vector<Sample> want(all.begin(), all.begin() + std::min(limit, all.size()));
            EXPECT_EQ(values(some), values(want)) << newestFirst << " " << limit;
            // And resumed after the first of them.
            const Position after{all[0].time, all[0].sequence};
            const std::vector<Sample> next =
                raw(*store, u"B.value", newestFirst, &after, limit, lo, hi);
            const std::vector<Sample> wantNext(all.begin() + 1,
                                               all.begin() + std::min(limit + 1, all.size()));
            EXPECT_EQ(values(next), values(wantNext)) << newestFirst << " " << limit;
        }
    }
}
