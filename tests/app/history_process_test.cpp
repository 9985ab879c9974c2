// The telvane executable killed (SIGKILL) while it records a busy simulated bus: the history file
// passes SQLite's own integrity check (the sqlite3 tool), and what was written more than about a
// second before the kill is all there, once, after the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "serving/history/history_store.h"
#include "serving/history/tail_log.h"
#include "tests/usb/bus_description.h"
#include "tests/win/test_environment.h"

extern char** environ;

namespace {

using serving::history::Ticks;

Ticks nowTicks() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return Ticks(fileTimeTicks(now));
}

std::string run(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        ::pclose(pipe);
    }
    return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr Ticks kLossBound = 25000000;  // 2.5 s
#else
constexpr Ticks kLossBound = 12000000;  // 1.2 s
#endif

// Flushes synced so far (a record of the tail log each), read as the next start would read them.
int committedFlushes(const std::string& path) {
    int count = 0;
    const std::filesystem::path database(path);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(database.parent_path(), ec)) {
        if (entry.path().filename().string().rfind(database.filename().string() + "-tail-", 0) !=
            0) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        count += static_cast<int>(serving::history::readTailSegment(bytes).records.size());
    }
    return count;
}

TEST(HistoryProcess, AKillDuringHeavyWritesLosesAtMostASecondAndNeverCorrupts) {
    if (run("command -v sqlite3").empty()) {
        GTEST_SKIP() << "the sqlite3 tool is not installed";
    }
    testing_env::TempFolder folder;
    using namespace busdescription;
    std::vector<RemoteSpec> remotes;
    for (int address = 2; address < 10; ++address) {
        RemoteSpec r{address, 2, 6000u + address, {}};
        for (int c = 0; c < 6; ++c) {
            r.channels.push_back(channel("C" + std::to_string(c), "V", float(address * 10 + c)));
        }
        remotes.push_back(r);
    }
    const ChipSpec chip{"k", "OrvexK1", "TK1", 8, remotes};
    testing_env::writeFile(folder / "bus.json", busJson({chip}, 0.002));
    const std::string history = folder / "data/history.sqlite";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("TELVANE_", 0) != 0 && entry.rfind("XDG_", 0) != 0 &&
            entry.rfind("HOME=", 0) != 0) {
            env.push_back(entry);
        }
    }
    for (const char* sub : {"run", "home"}) {
        std::filesystem::create_directory(folder.path() / sub);
        ::chmod((folder.path() / sub).c_str(), 0700);
    }
    env.push_back("TELVANE_HISTORY=" + history);
    env.push_back("TELVANE_SIMULATION=" + (folder / "bus.json"));
    env.push_back("TELVANE_REGISTRY=" + (folder / "registry.reg"));
    env.push_back("TELVANE_OPCUA_ENDPOINT=opc.tcp://127.0.0.1:0");
    env.push_back("TELVANE_LOG_LEVEL=warning");
    env.push_back("XDG_RUNTIME_DIR=" + (folder / "run"));
    env.push_back("HOME=" + (folder / "home"));
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // The file itself, or in a cross build (TELVANE_EXECUTABLE) a script that runs it under the
    // emulator.
    std::string exe =
        std::getenv("TELVANE_EXECUTABLE")
            ? std::string(std::getenv("TELVANE_EXECUTABLE"))
            : std::string(std::getenv("TELVANE_BINARY_DIR") ? std::getenv("TELVANE_BINARY_DIR")
                                                            : ".") +
                  "/telvane";
    char* argv[] = {exe.data(), nullptr};

    std::uint64_t previousSamples = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        // Three flushes after this start (the last start's tail log is gone at its recovery).
        ASSERT_TRUE(testing_env::eventually([&] { return committedFlushes(history) >= 3; }))
            << "no flushes seen";
        // The kill comes just after a flush is seen committed, so that what the flush took is
        // measured and not how late a loaded machine let it run.
        const int before = committedFlushes(history);
        ASSERT_TRUE(testing_env::eventually([&] { return committedFlushes(history) > before; }))
            << "no further flush seen";
        const Ticks killedAt = nowTicks();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        EXPECT_EQ(run("sqlite3 '" + history + "' 'PRAGMA integrity_check'"), "ok\n");
        std::string error;
        serving::history::StoreSettings settings;
        settings.path = history;
        auto store = serving::history::Store::open(settings, error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<serving::history::Change> all;
        ASSERT_TRUE(store->readChanges(0, 0, all, error)) << error;
        Ticks newest = std::numeric_limits<Ticks>::min();
        std::set<std::uint64_t> sequences;
        for (const auto& change : all) {
            newest = std::max(newest, change.sample.time);
            EXPECT_TRUE(sequences.insert(change.sample.sequence).second) << "twice";
        }
        // Taken from the journal every tenth of a second and flushed once a second: the flush
        // just seen holds what came until about a tenth before it began, and it took what the
        // machine let it take (under the sanitizers on a loaded machine, over a second).
        EXPECT_GE(newest, killedAt - kLossBound) << "lost " << (killedAt - newest) / 10000 << " ms";
        EXPECT_GT(all.size(), previousSamples);  // what earlier rounds kept is still there
        previousSamples = all.size();
        store.reset();
        EXPECT_EQ(run("sqlite3 '" + history + "' 'PRAGMA integrity_check'"), "ok\n");
    }
}

}  // namespace
