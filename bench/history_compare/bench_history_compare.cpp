// An hour of a realistic bus, recorded by the history recorder into a sealed history file and
// loaded into Prometheus' TSDB (promtool) as the same samples, in one run and in seconds: 115
// channels on 23 devices, read one after the other in back-to-back bus passes (about 3 s a pass;
// each read 26 ms plus a sleep's overshoot, so the stamps carry jitter as real reads do, exact to
// 100 ns), each channel's value moving as the bus simulator moves it (sines, walks, ramps, a few
// constants) and its other leaves as they stay. The stamps are simulated time, so the hour takes
// what recording it takes; the open blocks are sealed every five simulated minutes, as the
// store seals them by age. Prints bytes per sample of the history file (all of it: leaves,
// blocks, indexes, free page ends), of Prometheus' blocks (index, chunks, meta), and of one
// SQLite row a sample.
//
//   bench_history_compare [--minutes 60] [--channels 115] [--folder DIR] [--promtool PATH]
//                         [--keep 1]
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/d2xx/sim/sim_model.h"
#include "serving/history/recorder.h"

namespace {

using namespace serving::history;
using d2xx::sim::Signal;

constexpr Ticks kSecond = 10000000;

std::u16string wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}
std::string narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

std::uint64_t treeBytes(const std::filesystem::path& root) {
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            total += entry.file_size();
        }
    }
    return total;
}

std::uint64_t fileBytes(const std::string& path) {
    std::uint64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        struct stat st {};
        if (::stat((path + suffix).c_str(), &st) == 0) {
            total += st.st_size;
        }
    }
    return total;
}

Signal signalOf(int channel) {
    Signal s;
    switch (channel % 7) {
        case 0:
        case 3:
            s.kind = Signal::Kind::Sine;
            s.base = 20 + channel % 60;
            s.amplitude = 1 + channel % 6;
            s.period = 60 + 30 * (channel % 19);
            break;
        case 1:
        case 4:
        case 6:
            s.kind = Signal::Kind::Walk;
            s.base = 40 + channel % 20;
            s.step = 0.1 + 0.05 * (channel % 5);
            s.period = 1;
            s.low = s.base - 10;
            s.high = s.base + 10;
            s.rng.seed(channel + 1);
            s.current = s.base;
            break;
        case 2:
            s.kind = Signal::Kind::Ramp;
            s.base = 1.2;
            s.target = 2.8 + channel % 3;
            s.period = 300 + 60 * (channel % 11);
            break;
        default:  // a value that stays (a switch, a set point)
            s.base = channel % 2;
            break;
    }
    return s;
}

struct Channel {
    opckit::Tag* leaves[9];
    Signal value;
    float fixed[6];
};

void write(opckit::AddressSpace& items, opckit::Tag& leaf, win::OwnedVariant value, Ticks at) {
    FILETIME stamp;
    stamp.dwLowDateTime = static_cast<DWORD>(at & 0xFFFFFFFF);
    stamp.dwHighDateTime = static_cast<DWORD>(at >> 32);
    opckit::AddressSpace::Access access = items.access();
    access.exchangeValue(leaf, value, opckit::kQualityGood, stamp);
}

// The same samples as one row each (leaf, time, quality, value, sequence), indexed by leaf and
// time as a read by item and time range needs.
std::uint64_t rowBaseline(const std::string& path, const std::vector<Change>& all) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE leaves(id INTEGER PRIMARY KEY, path TEXT UNIQUE);"
                 "CREATE TABLE samples(leaf INTEGER, time INTEGER, quality INTEGER, value,"
                 " seq INTEGER); CREATE INDEX samples_by_leaf ON samples(leaf, time); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* leaf = nullptr;
    sqlite3_stmt* row = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO leaves(id, path) VALUES (?, ?)", -1, &leaf, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO samples VALUES (?, ?, ?, ?, ?)", -1, &row, nullptr);
    std::map<std::u16string, int> ids;
    for (const Change& c : all) {
        auto [at, fresh] = ids.emplace(c.itemPath, int(ids.size()) + 1);
        if (fresh) {
            sqlite3_bind_int(leaf, 1, at->second);
            sqlite3_bind_text16(leaf, 2, c.itemPath.data(), int(c.itemPath.size() * 2),
                                SQLITE_STATIC);
            sqlite3_step(leaf);
            sqlite3_reset(leaf);
        }
        sqlite3_bind_int(row, 1, at->second);
        sqlite3_bind_int64(row, 2, c.sample.time);
        sqlite3_bind_int(row, 3, c.sample.quality);
        if (c.sample.value.vt == VT_BSTR) {
            sqlite3_bind_text16(row, 4, c.sample.value.bstrVal,
                                int(SysStringLen(c.sample.value.bstrVal) * 2), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_double(row, 4, c.sample.value.vt == VT_R4 ? c.sample.value.fltVal : 0);
        }
        sqlite3_bind_int64(row, 5, std::int64_t(c.sample.sequence));
        sqlite3_step(row);
        sqlite3_reset(row);
    }
    sqlite3_finalize(leaf);
    sqlite3_finalize(row);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return fileBytes(path);
}

// The numeric samples as OpenMetrics text, one series a leaf, in milliseconds (what Prometheus
// keeps); texts have no place there. Returns how many samples it wrote.
std::size_t exportOpenMetrics(const std::string& path, const std::vector<Change>& all) {
    std::map<std::u16string, std::vector<const Sample*>> series;
    for (const Change& c : all) {
        if (c.sample.value.vt == VT_R4 || c.sample.value.vt == VT_R8) {
            series[c.itemPath].push_back(&c.sample);
        }
    }
    std::FILE* out = std::fopen(path.c_str(), "w");
    std::fprintf(out, "# TYPE telvane_item gauge\n");
    std::size_t written = 0;
    for (const auto& [leaf, samples] : series) {
        const std::string name = narrow(leaf);
        for (const Sample* s : samples) {
            const double v = s->value.vt == VT_R4 ? s->value.fltVal : s->value.dblVal;
            const long long ms = (s->time - 116444736000000000ll) / 10000;
            std::fprintf(out, "telvane_item{path=\"%s\"} %.17g %lld.%03lld\n", name.c_str(), v,
                         ms / 1000, ms % 1000);
            ++written;
        }
    }
    std::fprintf(out, "# EOF\n");
    std::fclose(out);
    return written;
}

// Where the history file's bytes go: the blocks' data, their rows and indexes, the leaves.
void printBreakdown(const std::string& path, double samples) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const auto number = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        const double v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_double(s, 0) : 0;
        sqlite3_finalize(s);
        return v;
    };
    const double blocks = number("SELECT count(*) FROM blocks");
    const double data = number("SELECT sum(length(data)) FROM blocks");
    const double small = number("SELECT count(*) FROM blocks WHERE samples < 4");
    const double leaves = number("SELECT count(*) FROM leaves");
    const double paths = number("SELECT sum(length(path)) FROM leaves");
    const double pages = number("PRAGMA page_count") * number("PRAGMA page_size");
    const double free = number("PRAGMA freelist_count") * number("PRAGMA page_size");
    std::printf(
        "  history file: %.0f blocks (%.0f of fewer than 4 samples), their data %.2f "
        "bytes/sample; %.0f leaves, paths %.2f bytes/sample; pages %.2f bytes/sample "
        "(%.2f free); the rest (rows, indexes, page ends) %.2f bytes/sample\n",
        blocks, small, data / samples, leaves, paths / samples, pages / samples, free / samples,
        (pages - data - paths) / samples);
    sqlite3_close(db);
}

struct Recorded {
    std::uint64_t bytes = 0;  // the file after the close
    StoreCounts counts;
    std::vector<Change> all;
    double seconds = 0;  // what recording the hour took
    std::size_t leaves = 0;
};

// The hour of the bus recorded into the file at `path`; with `msStamps`, every stamp rounded
// down to the millisecond first (as Prometheus keeps them), for a comparison on equal terms.
bool recordHour(int channelCount, int minutes, bool msStamps, const std::string& path,
                Recorded& out) {
    opckit::AddressSpace items;
    items.finalConstruct(u".");
    std::vector<Channel> channels;
    std::vector<std::pair<opckit::Tag*, std::u16string>> names;  // written once
    const char16_t* leafNames[9] = {u"name",      u"measure",   u"value",
                                    u"freq",      u"min_level", u"max_level",
                                    u"reference", u"sense",     u"resolution"};
    for (int c = 0; c < channelCount; ++c) {
        const int device = c / 5;
        const std::u16string hub = u"Hub" + wide(std::to_string(device / 6));
        const std::u16string dev = hub + u".Dev" + wide(std::to_string(device));
        if (device % 6 == 0 && c % 5 == 0) {
            items.addBranch(hub);
            names.emplace_back(&items.addLeaf(hub + u".name"), u"Orvex RS-485 Hub");
            names.emplace_back(&items.addLeaf(hub + u".serial"),
                               u"OX8H0" + wide(std::to_string(417 + device)));
        }
        if (c % 5 == 0) {
            items.addBranch(dev);
            names.emplace_back(&items.addLeaf(dev + u".name"), u"Orvex TM-8");
            names.emplace_back(&items.addLeaf(dev + u".serial"),
                               wide(std::to_string(100231 + device)));
        }
        const std::u16string branch = dev + u".Channel" + wide(std::to_string(c % 5));
        items.addBranch(branch);
        Channel ch{};
        for (int l = 0; l < 9; ++l) {
            ch.leaves[l] = &items.addLeaf(branch + u"." + leafNames[l]);
        }
        ch.value = signalOf(c);
        const float fixed[6] = {1, 0, 110, float(20 + c % 60), 0.1f, 0.1f};
        std::copy(std::begin(fixed), std::end(fixed), ch.fixed);
        channels.push_back(ch);
    }

    StoreSettings settings;
    settings.path = path;
    settings.keepDays = 0;
    std::string error;
    auto store = Store::open(settings, error);
    if (!store) {
        std::fprintf(stderr, "cannot open the store: %s\n", error.c_str());
        return false;
    }
    auto recorder = std::make_unique<Recorder>(items, std::move(store), nullptr);
    const auto wallStart = std::chrono::steady_clock::now();

    std::mt19937 rng(7);
    std::exponential_distribution<double> overshoot(1 / 100e-6);  // a sleep's, mean 100 us
    FILETIME wallNow;
    GetSystemTimeAsFileTime(&wallNow);
    // The simulated hour ends about now, on a whole second.
    const Ticks kStart = (Ticks(fileTimeTicks(wallNow)) / kSecond - minutes * 60) * kSecond;
    Ticks now = kStart, exact = kStart;
    for (auto& [leaf, text] : names) {
        write(items, *leaf, win::OwnedVariant(text), now);
    }
    const Ticks end = kStart + Ticks(minutes) * 60 * kSecond;
    Ticks nextSeal = kStart + 300 * kSecond;
    while (exact < end) {
        for (Channel& ch : channels) {
            exact += Ticks((0.026 + overshoot(rng)) * kSecond);
            now = msStamps ? exact - exact % 10000 : exact;
            const double t = double(exact - kStart) / kSecond;
            write(items, *ch.leaves[0], win::OwnedVariant(u"Flow temperature"), now);
            write(items, *ch.leaves[1], win::OwnedVariant(u"degC"), now);
            write(items, *ch.leaves[2], win::OwnedVariant(float(ch.value.at(t))), now);
            for (int l = 0; l < 6; ++l) {
                write(items, *ch.leaves[3 + l], win::OwnedVariant(ch.fixed[l]), now);
            }
        }
        recorder->sync();
        if (exact >= nextSeal) {
            recorder->store().flush(true);
            nextSeal += 300 * kSecond;
        }
    }
    recorder->sync();
    out.counts = recorder->store().counts();
    recorder->store().readChanges(0, 0, out.all, error);
    recorder.reset();  // seals and closes
    out.bytes = fileBytes(settings.path);
    out.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    out.leaves = items.leafCount();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 60;
    int channelCount = 115;
    int keep = 0;  // 1: the files stay in the folder
    std::string folder = std::filesystem::temp_directory_path() / "telvane-bench-history-compare";
    std::string promtool = "/usr/bin/promtool";
    const std::map<std::string, int*> numbers = {
        {"--minutes", &minutes}, {"--channels", &channelCount}, {"--keep", &keep}};
    const std::map<std::string, std::string*> texts = {{"--folder", &folder},
                                                       {"--promtool", &promtool}};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (numbers.count(argv[i]) > 0) {
            *numbers.at(argv[i]) = std::atoi(argv[i + 1]);
        } else if (texts.count(argv[i]) > 0) {
            *texts.at(argv[i]) = argv[i + 1];
        }
    }
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);

    Recorded exact, rounded;
    if (!recordHour(channelCount, minutes, false, folder + "/history.sqlite", exact) ||
        !recordHour(channelCount, minutes, true, folder + "/history-ms.sqlite", rounded)) {
        return 1;
    }
    const std::vector<Change>& all = exact.all;
    const StoreCounts& counts = exact.counts;
    const std::uint64_t historyBytes = exact.bytes;
    const double recordSeconds = exact.seconds;
    StoreSettings settings;
    settings.path = folder + "/history.sqlite";
    const std::size_t leafCount = exact.leaves;

    const std::string text = folder + "/samples.om";
    const std::size_t promSamples = exportOpenMetrics(text, all);
    const std::string tsdb = folder + "/tsdb";
    const std::string command = promtool + " tsdb create-blocks-from openmetrics --quiet " + text +
                                " " + tsdb + " >/dev/null";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "promtool failed: %s\n", command.c_str());
        return 1;
    }
    const std::uint64_t promBytes = treeBytes(tsdb);
    const std::uint64_t rowBytes = rowBaseline(folder + "/rows.sqlite", all);

    const double samples = double(counts.recorded);
    std::printf(
        "history compare: %d channels, %d simulated minutes, %.0f samples (%zu numeric), "
        "%zu leaves, recorded in %.1f s, %llu dropped\n",
        channelCount, minutes, samples, promSamples, leafCount, recordSeconds,
        static_cast<unsigned long long>(counts.dropped));
    std::printf("history file:     %9llu bytes, %.2f bytes/sample (every sample, texts too)\n",
                static_cast<unsigned long long>(historyBytes), historyBytes / samples);
    printBreakdown(settings.path, samples);
    std::printf(
        "Prometheus TSDB:  %9llu bytes, %.2f bytes/sample (numbers only, ms stamps, no "
        "status)\n",
        static_cast<unsigned long long>(promBytes), double(promBytes) / promSamples);
    std::printf("one row a sample: %9llu bytes, %.2f bytes/sample\n",
                static_cast<unsigned long long>(rowBytes), rowBytes / samples);
    std::printf("history / Prometheus: %.2f\n",
                (historyBytes / samples) / (double(promBytes) / promSamples));
    const double roundedSamples = double(rounded.counts.recorded);
    std::printf(
        "history file, stamps rounded to the millisecond as Prometheus keeps them: %llu "
        "bytes, %.2f bytes/sample; / Prometheus: %.2f\n",
        static_cast<unsigned long long>(rounded.bytes), rounded.bytes / roundedSamples,
        (rounded.bytes / roundedSamples) / (double(promBytes) / promSamples));
    printBreakdown(folder + "/history-ms.sqlite", roundedSamples);
    if (!keep) {
        std::filesystem::remove_all(folder);
    }
    return 0;
}
