// The history recorder on the OPC UA benchmark's 20k-leaf bus, in one process: 2,232 channels of
// nine leaves (two texts that stay, seven floats that move as the benchmark bus moves them: a walk,
// a ramp or a sine for "value", sines for the rest) plus the chips' and devices' names and serials,
// every channel written once a second by a device thread. Prints the recorder's CPU (the process's
// minus the writer's), the bytes on disk per sample once the recorder has closed the file, and
// the same samples as one SQLite row each in a table beside it; the file's used size while it
// was still recording (open blocks in the tail log); what the process wrote to the disk, against
// three times what it kept and a 4 KiB page a second, beside rows committed once a second; the
// process's resident memory before the history opened (the items and their change journal) and
// after the run; then the store's time to read 86,400 raw values of one leaf, and the bytes a
// sample of that leaf's file.
//
//   bench_history [--seconds 60] [--channels 2232] [--folder DIR] [--max-mb 1024] [--keep 1]
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "serving/history/recorder.h"

namespace {

using namespace serving::history;
using Clock = std::chrono::steady_clock;

// CPU time of `who`, user plus system: RUSAGE_SELF covers every thread of the process,
// RUSAGE_THREAD only the thread that makes the call.
double cpuSeconds(int who) {
    rusage use{};
    getrusage(who, &use);
    return use.ru_utime.tv_sec + use.ru_stime.tv_sec +
           (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// The number on the first line of /proc/self/<file> that `format` (one %llu) reads; 0 if none.
std::uint64_t procNumber(const char* file, const char* format) {
    std::FILE* in = std::fopen((std::string("/proc/self/") + file).c_str(), "r");
    if (!in)
        return 0;
    char line[128];
    unsigned long long value = 0;
    while (std::fgets(line, sizeof line, in))
        if (std::sscanf(line, format, &value) == 1)
            break;
    std::fclose(in);
    return value;
}

// What this process has had written to the disk so far (the kernel's count, page cache
// write-back included): every WAL frame and checkpoint of the store.
std::uint64_t bytesWritten() {
    return procNumber("io", "write_bytes: %llu");
}

// The process's resident memory now, in bytes.
std::uint64_t residentBytes() {
    return procNumber("status", "VmRSS: %llu kB") << 10;
}

// The database, its write-ahead log and, beside them, the history's tail log.
std::uint64_t fileBytes(const std::string& path) {
    std::uint64_t total = 0;
    const std::filesystem::path database(path);
    const std::string name = database.filename().string();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(database.parent_path(), ec)) {
        const std::string file = entry.path().filename().string();
        if (file == name || file == name + "-wal" || file.rfind(name + "-tail-", 0) == 0) {
            total += entry.file_size(ec);
        }
    }
    return total;
}

// Widens byte by byte, which is right for ASCII only; here it gets nothing but decimal digits.
std::u16string wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// One simulated channel. The leaves stand in the order of `names` in main, and the writer's
// `fresh` array must keep that order too, because the two are paired by index alone.
struct Channel {
    opckit::Tag* leaves[9];
    int kind;  // 0 walk, 1 ramp, 2 sine (of "value")
    float base;
    float walk;
    std::uint32_t seed;
};

// A sine around `mean`, with `t` and `period` in seconds; callers shift `t` by the channel's seed
// so that channels are out of phase.
float moving(float mean, float amplitude, double period, double t) {
    return static_cast<float>(mean + amplitude * std::sin(2 * M_PI * t / period));
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    int channelCount = 2232;
    long long maxMb = 1024;  // TELVANE_HISTORY_MAX_MB
    bool keep = false;       // the files stay in the folder
    std::string folder = std::filesystem::temp_directory_path() / "telvane-bench-history";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) {
            seconds = std::atoi(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--channels")) {
            channelCount = std::atoi(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--folder")) {
            folder = argv[i + 1];
        } else if (!std::strcmp(argv[i], "--keep")) {
            keep = std::atoi(argv[i + 1]) != 0;
        } else if (!std::strcmp(argv[i], "--max-mb")) {
            maxMb = std::atoll(argv[i + 1]);
        }
    }
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);

    opckit::AddressSpace items;
    items.finalConstruct(u".");
    std::vector<Channel> channels;
    std::vector<opckit::Tag*> fixedLeaves;
    const char16_t* names[9] = {u"name",      u"measure",   u"value", u"freq",      u"min_level",
                                u"max_level", u"reference", u"sense", u"resolution"};
    const int devices = (channelCount + 11) / 12;
    for (int d = 0; d < devices; ++d) {
        const std::u16string device =
            u"Hub" + wide(std::to_string(d / 62)) + u".Dev" + wide(std::to_string(d));
        if (d % 62 == 0) {
            items.addBranch(u"Hub" + wide(std::to_string(d / 62)));
            fixedLeaves.push_back(&items.addLeaf(u"Hub" + wide(std::to_string(d / 62)) + u".name"));
            fixedLeaves.push_back(
                &items.addLeaf(u"Hub" + wide(std::to_string(d / 62)) + u".serial"));
        }
        items.addBranch(device);
        fixedLeaves.push_back(&items.addLeaf(device + u".name"));
        fixedLeaves.push_back(&items.addLeaf(device + u".serial"));
        for (int c = 0; c < 12 && int(channels.size()) < channelCount; ++c) {
            const std::u16string branch = device + u".Channel" + wide(std::to_string(c));
            items.addBranch(branch);
            Channel ch{};
            for (int l = 0; l < 9; ++l) {
                ch.leaves[l] = &items.addLeaf(branch + u"." + names[l]);
            }
            const int k = int(channels.size()) * 7919;
            ch.kind = k % 3;
            ch.base = float(10 + k % 90);
            ch.walk = ch.base;
            ch.seed = k + 1;
            channels.push_back(ch);
        }
    }
    const std::size_t leafCount = channels.size() * 9 + fixedLeaves.size();

    // The items and their change journal, without the history: in the server the OPC UA
    // endpoint's condition watcher keeps the journal open whether the history is on or off.
    const std::unique_ptr<opckit::JournalCursor> watcher = items.keepJournal().open();
    const std::uint64_t journalBytes =
        items.keepJournal().capacity() * sizeof(opckit::JournalEntry);
    const std::uint64_t residentWithout = residentBytes();
    StoreSettings settings;
    settings.path = folder + "/history.sqlite";
    settings.maxBytes = maxMb << 20;
    std::string error;
    auto store = Store::open(settings, error);
    if (!store) {
        std::fprintf(stderr, "cannot open the store: %s\n", error.c_str());
        return 1;
    }
    auto recorder = std::make_unique<Recorder>(items, std::move(store), nullptr);

    // The device thread: every channel once a second, nine leaves under one lock as a batch.
    double writerCpu = 0;
    const auto started = Clock::now();
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    const std::uint64_t writtenBefore = bytesWritten();
    std::uint64_t largestOnDisk = 0;  // the file and its log, looked at every second
    std::thread writer([&] {
        for (opckit::Tag* leaf : fixedLeaves) {
            win::OwnedVariant text(u"Orvex RS-485 Hub");
            FILETIME now;
            GetSystemTimeAsFileTime(&now);
            opckit::AddressSpace::Access access = items.access();
            access.exchangeValue(*leaf, text, opckit::kQualityGood, now);
        }
        std::mt19937 steps(1);
        for (int tick = 0; tick < seconds; ++tick) {
            const auto due = started + std::chrono::seconds(tick);
            std::this_thread::sleep_until(due);
            largestOnDisk = std::max(largestOnDisk, fileBytes(settings.path));
            const double t = tick;
            for (Channel& ch : channels) {
                if (ch.kind == 0) {
                    ch.walk =
                        std::min(200.0f, std::max(0.0f, ch.walk + (steps() % 2 ? 0.5f : -0.5f)));
                }
                const float value = ch.kind == 0 ? ch.walk
                                    : ch.kind == 1
                                        ? ch.base + 20.0f * float(std::fmod(t, 60.013) / 60.013)
                                        : moving(ch.base, 5, 2.003 + ch.seed % 7, t);
                win::OwnedVariant fresh[9] = {
                    win::OwnedVariant(u"Channel 01"),
                    win::OwnedVariant(u"degC"),
                    win::OwnedVariant(value),
                    win::OwnedVariant(moving(50, 0.5f, 3.331, t + ch.seed)),
                    win::OwnedVariant(moving(0, 1, 4.447, t + ch.seed)),
                    win::OwnedVariant(moving(200, 1, 5.557, t + ch.seed)),
                    win::OwnedVariant(moving(ch.base, 2, 6.661, t + ch.seed)),
                    win::OwnedVariant(moving(0.1f, 0.01f, 7.177, t + ch.seed)),
                    win::OwnedVariant(moving(0.05f, 0.005f, 8.887, t + ch.seed)),
                };
                FILETIME readAt;
                GetSystemTimeAsFileTime(&readAt);
                opckit::AddressSpace::Access access = items.access();
                for (int l = 0; l < 9; ++l) {
                    access.exchangeValue(*ch.leaves[l], fresh[l], opckit::kQualityGood, readAt);
                }
            }
        }
        writerCpu = cpuSeconds(RUSAGE_THREAD);
    });
    writer.join();
    recorder->sync();
    const std::uint64_t residentWith = residentBytes();
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const double recorderCpu = cpuSeconds(RUSAGE_SELF) - cpuBefore - writerCpu;
    const StoreCounts counts = recorder->store().counts();
    std::vector<Change> all;
    recorder->store().readChanges(0, 0, all, error);
    // What the recording wrote (the tail log, the leaves' rows) apart from what the close's seal
    // writes (every open block, to the write-ahead log and again at its checkpoint).
    ::sync();
    const std::uint64_t writtenRecording = bytesWritten() - writtenBefore;
    recorder.reset();  // seals and closes
    const std::uint64_t historyBytes = fileBytes(settings.path);
    ::sync();  // what the page cache still holds is counted once written back
    const std::uint64_t written = bytesWritten() - writtenBefore;

    // The same samples, one SQLite row each (leaf, time, quality, value, sequence), indexed by
    // leaf and time as a reader by item and time range needs.
    const std::string rowsPath = folder + "/rows.sqlite";
    sqlite3* db = nullptr;
    sqlite3_open(rowsPath.c_str(), &db);
    // The first minute of samples committed once a second of their time, as a recorder of rows
    // would, with the same promise (synchronous, in WAL mode): what that writes to the disk is
    // measured beside ours (a minute only: on this bus it writes tens of MB a second); the rest
    // in one transaction, for the size.
    const std::uint64_t rowsWrittenBefore = bytesWritten();
    std::uint64_t rowsWritten = 0;
    int rowSeconds = 0;
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE leaves(id "
                 "INTEGER PRIMARY KEY, path TEXT UNIQUE); CREATE TABLE samples(leaf INTEGER, time "
                 "INTEGER, quality INTEGER, value, seq INTEGER); CREATE INDEX samples_by_leaf ON "
                 "samples(leaf, time); BEGIN",
                 nullptr, nullptr, nullptr);
    Ticks second = all.empty() ? 0 : all.front().sample.time / 10000000;
    sqlite3_stmt* leafRow = nullptr;
    sqlite3_stmt* sampleRow = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO leaves(path) VALUES (?)", -1, &leafRow, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO samples VALUES ((SELECT id FROM leaves WHERE path = ?), ?, ?, "
                       "?, ?)",
                       -1, &sampleRow, nullptr);
    for (const Change& c : all) {
        if (c.sample.time / 10000000 != second && rowSeconds < 60) {
            second = c.sample.time / 10000000;
            sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
            if (++rowSeconds == 60) {
                ::sync();
                rowsWritten = bytesWritten() - rowsWrittenBefore;
            }
        }
        sqlite3_bind_text16(leafRow, 1, c.itemPath.data(), int(c.itemPath.size() * 2),
                            SQLITE_STATIC);
        sqlite3_step(leafRow);
        sqlite3_reset(leafRow);
        sqlite3_bind_text16(sampleRow, 1, c.itemPath.data(), int(c.itemPath.size() * 2),
                            SQLITE_STATIC);
        sqlite3_bind_int64(sampleRow, 2, c.sample.time);
        sqlite3_bind_int(sampleRow, 3, c.sample.quality);
        if (c.sample.value.vt == VT_BSTR) {
            sqlite3_bind_text16(sampleRow, 4, c.sample.value.bstrVal,
                                int(SysStringLen(c.sample.value.bstrVal) * 2), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_double(sampleRow, 4,
                                c.sample.value.vt == VT_R4 ? c.sample.value.fltVal : 0);
        }
        sqlite3_bind_int64(sampleRow, 5, std::int64_t(c.sample.sequence));
        sqlite3_step(sampleRow);
        sqlite3_reset(sampleRow);
    }
    sqlite3_finalize(leafRow);
    sqlite3_finalize(sampleRow);
    sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    const std::uint64_t rowBytes = fileBytes(rowsPath);
    if (rowSeconds < 60) {
        ::sync();
        rowsWritten = bytesWritten() - rowsWrittenBefore;
    }

    const double samples = double(counts.recorded);
    std::printf(
        "history bench: %zu leaves (%zu channels), %d s, %.0f samples (%.0f a second), %llu "
        "dropped\n",
        leafCount, channels.size(), seconds, samples, samples / wall,
        static_cast<unsigned long long>(counts.dropped));
    std::printf("recorder CPU: %.2f s in %.1f s = %.2f %% of a core (writer %.2f s)\n", recorderCpu,
                wall, 100 * recorderCpu / wall, writerCpu);
    std::printf(
        "on disk: history %.2f bytes/sample (%.1f MB), one row per sample %.2f bytes/sample "
        "(%.1f MB): %.1f times smaller\n",
        historyBytes / samples, historyBytes / 1e6, rowBytes / samples, rowBytes / 1e6,
        double(rowBytes) / historyBytes);
    std::printf(
        "while recording (before the last blocks were sealed): %.2f bytes/sample in the file's "
        "used pages (%.1f MB, the open blocks' tails included); the file and its log at most "
        "%.1f MB\n",
        counts.fileBytes / samples, counts.fileBytes / 1e6, largestOnDisk / 1e6);
    // The allowance: three times what is kept, and a 4 KiB page a second for the promise that a
    // power loss takes at most about the last second.
    const double allowed = 3.0 * historyBytes + 4096.0 * wall;
    std::printf(
        "written to the disk: %.1f MB, %.1f bytes/sample, %.2f times the file kept, %.1f KiB a "
        "second; %.2f of the allowance (3 times kept + 4 KiB a second); one row per sample "
        "committed once a second: %.1f KiB a second over %d s\n",
        written / 1e6, written / samples, double(written) / historyBytes, written / 1024.0 / wall,
        written / allowed, rowsWritten / 1024.0 / std::max(rowSeconds, 1), rowSeconds);
    std::printf(
        "written while recording: %.1f MB (%.2f bytes/sample); by the close's seal: %.1f "
        "MB (%.2f times the file kept)\n",
        writtenRecording / 1e6, writtenRecording / samples, (written - writtenRecording) / 1e6,
        double(written - writtenRecording) / historyBytes);

    std::printf(
        "memory: %.1f MiB resident before the history opened (the items and their change "
        "journal of %.1f MiB), %.1f MiB after the run with it: the recorder takes %.1f MiB\n",
        residentWithout / 1048576.0, journalBytes / 1048576.0, residentWith / 1048576.0,
        (double(residentWith) - double(residentWithout)) / 1048576.0);

    // Reading back: 86,400 raw values of one leaf (a day at 1 Hz), from sealed blocks.
    StoreSettings day;
    day.path = folder + "/day.sqlite";
    auto dayStore = Store::open(day, error);
    StoredLeaf& leaf = dayStore->leaf(u"Hub0.Dev0.Channel0.value");
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const Ticks start = Ticks(fileTimeTicks(now)) - 86400ll * 10000000;
    for (int i = 0; i < 86400; ++i) {
        RawSample s;
        s.time = start + Ticks(i) * 10000000 + (i * 7919) % 3000;
        s.quality = 0xC0;
        s.vt = VT_R4;
        const float v = moving(50, 20, 600, i);
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        s.bits = bits;
        dayStore->append(leaf, s);
        if (i % 3600 == 3599) {
            dayStore->flush(true);
        }
    }
    dayStore->flush(true);
    std::vector<Sample> out;
    const auto readStart = Clock::now();
    dayStore->readRaw(u"Hub0.Dev0.Channel0.value", std::numeric_limits<Ticks>::min(),
                      std::numeric_limits<Ticks>::max(), false, nullptr, 0, out, error);
    const double readMs =
        std::chrono::duration<double, std::milli>(Clock::now() - readStart).count();
    std::printf("read back: %zu raw values of one leaf in %.1f ms\n", out.size(), readMs);
    dayStore.reset();
    std::printf(
        "one leaf's 1 Hz float for a day (blocks of an hour): %.2f bytes/sample in the "
        "file\n",
        fileBytes(day.path) / 86400.0);
    if (!keep) {
        std::filesystem::remove_all(folder);
    }
    return 0;
}
