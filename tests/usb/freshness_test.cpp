// A value shown Good is fresh, through the whole stack on the simulator: a table of faults, each
// on a bus of its own with two healthy neighbours, all buses at once. While the fault lasts, no
// channel shows Good with a value older than its freshness limit or another channel's value
// (a late answer landing on an exchange with another channel); the faulty device's leaves
// show what happened (uncertain while overdue, bad once it failed, all its channels alike,
// stamped with the moment); the healthy neighbours keep within twice their normal interval;
// the log says what happened, one line for the fault and one for the recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/d2xx/sim/simulator.h"
#include "src/remote/channel.h"
#include "tests/usb/bus_description.h"
#include "tests/win/test_environment.h"

namespace {

using namespace busdescription;

// Slow enough that the late answers keep their places around the read timeout (100 ms) and
// the guard (102 ms) even under a sanitizer, quick enough that a minute of busy takes six
// seconds.
constexpr double kTimeScale = 0.1;
constexpr int kChannels = 2;
constexpr WORD kUncertain = ftdi::Channel::kQualityLastUsable;
constexpr WORD kBad = ftdi::Channel::kQualityCommFailure;
// What the watch's rhythm and the sampling add to the freshness limit at most.
constexpr ULONGLONG kSlackTicks = 5'000'000;  // 0.5 s

struct FaultyDevice {
    int address;
    const char* rows;              // its fault rows while the fault lasts; "from" is added
    std::set<WORD> shown;          // the qualities other than Good its leaves must show
    std::vector<std::string> log;  // its lines, "<n>" a number, "<t>" a time, "<p>" pass(es)
    // Lines it may give instead, where the line's timing decides which it is.
    std::vector<std::string> orLog = {};
};

struct FreshCase {
    const char* name;
    double seconds;  // simulated
    std::vector<FaultyDevice> faulty;
};

const std::string kStopped =
    "stopped answering: reading from the link: no answer within the "
    "read timeout, or a short answer (FTDI 57)";
const std::string kSilentAgain = "answers again, after not answering for <n> s (<n> failed <p>)";
const std::vector<std::string> kLate = {
    "answers late, after the read timeout (FTDI 57)",
    "answers again, after answering late for <n> s (<n> failed <p>)"};
// What a healthy neighbour may say, once: that the faulty one's late answer cost it an
// exchange, which asking again made good.
const std::string kLostExchange =
    "lost an exchange to slave <n>'s late answer, and answered when "
    "asked again";

const FreshCase kCases[] = {
    {"busy_60_s",
     60,
     {{3,
       R"({"fault": "busy")",
       {kUncertain, kBad},
       {"answers busy since <t>, its values are <n> s old",
        "answers again, after answering busy for <n> s (<n> failed <p>)"}}}},
    {"busy_beside_a_silent_one",
     60,
     {{3,
       R"({"fault": "busy")",
       {kUncertain, kBad},
       {"answers busy since <t>, its values are <n> s old",
        "answers again, after answering busy for <n> s (<n> failed <p>)"}},
      {4, R"({"fault": "silent")", {kBad}, {kStopped, kSilentAgain}}}},
    {"late_90_ms", 40, {{3, R"({"fault": "late", "ms": 90)", {}, {}}}},
    {"late_110_ms", 40, {{3, R"({"fault": "late", "ms": 110)", {kBad}, kLate}}},
    // Within the master's wait; under an emulator the line's threads may still hear it too late.
    {"late_250_ms",
     40,
     {{3, R"({"fault": "late", "ms": 250)", {kBad}, kLate, {kStopped, kSilentAgain}}}},
    // As late as the master waits or later: each answer lands on a later exchange with the same
    // device, and whether one is heard in time to tell the device from a silent one depends on
    // how the machine schedules the line's threads (under an emulator, often not).
    {"late_400_ms",
     40,
     {{3, R"({"fault": "late", "ms": 400)", {kBad}, kLate, {kStopped, kSilentAgain}}}},
    {"late_300_ms",
     40,
     {{3, R"({"fault": "late", "ms": 300)", {kBad}, kLate, {kStopped, kSilentAgain}}}},
    // Later still, no frame of its own is heard in time to tell it from silence; the answers it
    // gives meanwhile land on later exchanges with it, and must still be their own channel's.
    {"late_600_ms", 40, {{3, R"({"fault": "late", "ms": 600)", {kBad}, {kStopped, kSilentAgain}}}},
    {"garbled",
     40,
     {{3,
       R"({"fault": "bad_crc")",
       {kBad},
       {"answers garbled (wrong CRC)",
        "answers again, after answering garbled for <n> s (<n> failed <p>)"}}}},
};

RemoteSpec remote(int address) {
    RemoteSpec r{address, static_cast<unsigned>(address), 100u + address, {}};
    for (int c = 0; c < kChannels; ++c) {
        r.channels.push_back(channel("Ch" + std::to_string(address) + std::to_string(c), "bar",
                                     float(address * 10 + c)));
    }
    return r;
}

ChipSpec chipOf(std::size_t index) {
    const std::string tag = "Q" + std::to_string(index);
    return ChipSpec{
        "q" + std::to_string(index), "Orvex" + tag, tag, 8, {remote(2), remote(3), remote(4)}};
}

ULONGLONG nowTicks() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return fileTimeTicks(now);
}

// One channel watched: its value leaf's stamps while Good, and what its leaves showed.
struct Watched {
    std::u16string branch;
    float value = 0;  // its own
    bool faulty = false;
    std::vector<ULONGLONG> goodStamps;  // each new one
    std::set<WORD> shown;
    ULONGLONG lastGood = 0;
};

// What every bus of the table shows, sampled faster than channels update.
struct Buses {
    std::vector<ChipSpec> chips;
    std::vector<std::vector<Watched>> channels;  // per chip
    std::vector<std::string> wrongs;

    // One sample; `limits` per chip (0: not checked yet). Stamps newer than `faultFrom` on a
    // marked leaf must be the moment of marking: not older than its last Good value.
    void sample(const std::vector<ULONGLONG>& limits) {
        const ULONGLONG now = nowTicks();
        for (std::size_t c = 0; c < chips.size(); ++c) {
            for (Watched& w : channels[c]) {
                const Leaf value = leaf(w.branch + u".value");
                if (value.quality == kQualityGood) {
                    const ULONGLONG stamp = fileTimeTicks(value.stamp);
                    if (w.goodStamps.empty() || w.goodStamps.back() != stamp) {
                        w.goodStamps.push_back(stamp);
                    }
                    w.lastGood = stamp;
                    if (value.bits != published::bitsOf(w.value)) {
                        wrongs.push_back(u8(w.branch) + " Good with " +
                                         std::to_string(value.number()) + ", not its own value");
                    }
                    if (limits[c] != 0 && now > stamp + limits[c] + kSlackTicks) {
                        wrongs.push_back(u8(w.branch) + " Good but " +
                                         std::to_string((now - stamp) / 10000) + " ms old");
                    }
                    continue;
                }
                w.shown.insert(value.quality);
                if (fileTimeTicks(value.stamp) < w.lastGood) {
                    wrongs.push_back(u8(w.branch) + " marked, its stamp older than its value");
                }
            }
        }
    }
};

// The longest interval between two Good values of the chip's healthy channels, from stamp
// index `from` (per channel) on.
ULONGLONG longestGap(const std::vector<Watched>& channels, const std::vector<std::size_t>& from) {
    ULONGLONG longest = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto& s = channels[i].goodStamps;
        for (std::size_t k = std::max<std::size_t>(from[i], 1); k < s.size(); ++k) {
            longest = std::max(longest, s[k] - s[k - 1]);
        }
    }
    return longest;
}

TEST(Freshness, FaultsOfTheTableOnBusesOfTheirOwn) {
    startPublishing();
    testing_env::LogCapture log{tlog::Level::Debug, std::chrono::milliseconds(0)};
    const std::size_t count = std::size(kCases);
    Buses buses;
    for (std::size_t i = 0; i < count; ++i) {
        buses.chips.push_back(chipOf(i));
    }
    d2xx::sim::loadBus(busJson(buses.chips, kTimeScale));
    for (const ChipSpec& chip : buses.chips) {
        openChip(chip);
    }
    for (std::size_t c = 0; c < count; ++c) {
        const ChipSpec& chip = buses.chips[c];
        expectTree(chip, expectedTree(chip));
        buses.channels.emplace_back();
        for (const RemoteSpec& r : chip.remotes) {
            bool faulty = false;
            for (const FaultyDevice& f : kCases[c].faulty) {
                faulty |= f.address == r.address;
            }
            for (const ChannelSpec& ch : r.channels) {
                buses.channels[c].push_back(Watched{
                    nodeBranch(chip, r) + u"." + wide(ch.name), ch.figures[0], faulty, {}, {}, 0});
            }
        }
    }

    // Normal: four updates of every channel, the longest interval between two per bus.
    const std::vector<ULONGLONG> unchecked(count, 0);
    const auto updates = [&](std::size_t least) {
        for (const auto& bus : buses.channels) {
            for (const Watched& w : bus) {
                if (w.goodStamps.size() < least) {
                    return false;
                }
            }
        }
        return true;
    };
    while (!updates(5)) {
        buses.sample(unchecked);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<ULONGLONG> normal(count, 0);
    std::vector<std::vector<std::size_t>> faultFrom(count);
    for (std::size_t c = 0; c < count; ++c) {
        std::vector<std::size_t> all(buses.channels[c].size(), 0);
        normal[c] = longestGap(buses.channels[c], all);
        for (const Watched& w : buses.channels[c]) {
            faultFrom[c].push_back(w.goodStamps.size() - 1);
        }
    }
    // The freshness limit is three of the quickest passes; the longest normal interval is at
    // least one.
    std::vector<ULONGLONG> limits;
    for (ULONGLONG n : normal) {
        limits.push_back(3 * n);
    }

    // Every fault at once, each on its bus, for its simulated time.
    const double from = d2xx::sim::simTime();
    double end = from;
    for (std::size_t c = 0; c < count; ++c) {
        for (const FaultyDevice& f : kCases[c].faulty) {
            std::ostringstream rows;
            rows << "[" << f.rows << ", \"from\": " << from << ", \"for\": " << kCases[c].seconds
                 << "}]";
            d2xx::sim::setFaults(buses.chips[c].name, f.address, rows.str());
        }
        end = std::max(end, from + kCases[c].seconds);
    }
    while (d2xx::sim::simTime() < end) {
        buses.sample(limits);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::size_t c = 0; c < count; ++c) {
        const FreshCase& fc = kCases[c];
        SCOPED_TRACE(fc.name);
        // Neighbours keep their rhythm; a faulty device shows what happened, on every channel.
        std::vector<Watched> healthy;
        std::vector<std::size_t> healthyFrom;
        for (std::size_t i = 0; i < buses.channels[c].size(); ++i) {
            const Watched& w = buses.channels[c][i];
            if (!w.faulty) {
                healthy.push_back(w);
                healthyFrom.push_back(faultFrom[c][i]);
                EXPECT_TRUE(w.shown.empty()) << u8(w.branch);
                continue;
            }
            for (const FaultyDevice& f : fc.faulty) {
                if (w.branch.find(u"Ch" + wide(std::to_string(f.address))) !=
                    std::u16string::npos) {
                    EXPECT_EQ(w.shown, f.shown) << u8(w.branch);
                }
            }
        }
        const ULONGLONG longest = longestGap(healthy, healthyFrom);
        EXPECT_LE(longest, 2 * normal[c]) << "longest interval " << longest / 10000
                                          << " ms, normal " << normal[c] / 10000 << " ms";
    }
    EXPECT_TRUE(buses.wrongs.empty())
        << buses.wrongs.size() << " wrong, first " << buses.wrongs.front();

    // Over: every leaf Good again, and right; then the log of each faulty device.
    for (const ChipSpec& chip : buses.chips) {
        ASSERT_TRUE(await([&] {
            return allQuality(branchOf(chip), kQualityGood, expectedTree(chip).leaves.size());
        })) << leavesWithout(branchOf(chip), kQualityGood);
        EXPECT_TRUE(wrongGoodLeaves(expectedTree(chip)).empty());
    }
    // Each return is told once its pass is done.
    std::size_t returns = 0;
    for (const FreshCase& fc : kCases) {
        for (const FaultyDevice& f : fc.faulty) {
            returns += f.log.empty() ? 0 : 1;
        }
    }
    const auto told = [&] {
        const std::string sofar = log.text();
        std::size_t n = 0;
        for (std::size_t at = sofar.find(" answers again, "); at != std::string::npos;
             at = sofar.find(" answers again, ", at + 1)) {
            ++n;
        }
        return n >= returns;
    };
    EXPECT_TRUE(testing_env::eventually(told));
    const std::string text = log.take();
    for (std::size_t c = 0; c < count; ++c) {
        SCOPED_TRACE(kCases[c].name);
        const ChipSpec& chip = buses.chips[c];
        for (const RemoteSpec& r : chip.remotes) {
            const std::string head = "Remote device \"" + u8(nodeBranch(chip, r)) +
                                     "\" at bus address " + std::to_string(r.address) + " ";
            std::vector<std::string> got;
            std::istringstream in(text);
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind(head, 0) == 0 && line.find(" found at ") == std::string::npos) {
                    got.push_back(line.substr(head.size()));
                }
            }
            std::vector<std::string> want;
            std::vector<std::string> orWant;
            bool faulty = false;
            for (const FaultyDevice& f : kCases[c].faulty) {
                if (f.address == r.address) {
                    want = f.log;
                    orWant = f.orLog;
                    faulty = true;
                }
            }
            if (!faulty && got.size() == 1) {
                want = {kLostExchange};
            }
            EXPECT_TRUE(testing_env::sameLogLines(got, want) ||
                        (!orWant.empty() && testing_env::sameLogLines(got, orWant)))
                << head << ::testing::PrintToString(got);
        }
    }
    std::vector<std::string> names;
    std::vector<std::u16string> branches;
    for (const ChipSpec& chip : buses.chips) {
        names.push_back(chip.name);
        branches.push_back(branchOf(chip));
    }
    unplugAndAwaitGone(names, branches);
}

}  // namespace
