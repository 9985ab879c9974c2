// What a remote device node tells the operator, on a scripted master with the node's own
// worker: one line when the whole device falls silent and one when it answers again (none per
// channel then), one line when a single channel's updates start failing and one when they
// succeed again with how many failed, and nothing for the passes in between; a failure of the
// link itself only once it outlasts a pass, a device busy through every retry at once, a
// channel failing in the pass of its device's return only if it fails in the next pass too.
// Flapping lines are not held back here (a window of zero), so each change shows at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <sstream>

#include "src/link/exceptions.h"
#include "src/remote/modbus_device.h"
#include "tests/remote/published_leaves.h"
#include "tests/usb/register_map_master.h"
#include "tests/win/test_environment.h"

namespace {

constexpr std::uint8_t kSlave = 9;

class DeviceLog : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { published::startPublishing(); }
    void SetUp() override {
        owner =
            published::ownerBranch(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::uint32_t next = bus.putIdentityRecord(kSlave, 0, 1, 77);
        for (const char* name : {"first", "second"}) {
            ChannelRecordFields fields;
            fields.name = name;
            records.push_back(static_cast<std::uint16_t>(next));
            next = bus.putChannelRecord(kSlave, next, fields);
        }
        bus.endChain(kSlave, next);
        device = unicode::toUtf8(owner) + ".LOADER_77";
    }
    void TearDown() override { bus.setReadHook({}); }

    // Waits until the node's worker has read `passes` more channel records of `record`.
    bool awaitReads(std::uint16_t record, std::size_t passes) {
        const auto count = [&] {
            std::size_t n = 0;
            for (const auto& r : bus.requests()) {
                n += r.firstRegister == record && r.count == 4 ? 1 : 0;
            }
            return n;
        };
        const std::size_t target = count() + passes;
        return testing_env::eventually([&] { return count() >= target; });
    }
    // The captured lines about this test's device, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(log.text());
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(device) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    testing_env::LogCapture log{tlog::Level::Debug, std::chrono::milliseconds(0)};
    RegisterMapMaster bus;
    tlink::LineLock linkMutex;
    std::u16string owner;
    std::string device;
    std::vector<std::uint16_t> records;
};

TEST_F(DeviceLog, ASilentDeviceIsOneLineAndSoIsItsReturnNonePerChannelOrPass) {
    // The device falls silent and speaks again between passes, never within one.
    std::atomic<int> silence{-1};  // -1: leave as it is; 0: speak; 1: fall silent
    const std::uint16_t first = records[0];
    bus.setReadHook([&](const RegisterMapMaster::Request& r) {
        const int change = silence.exchange(-1);
        if (r.firstRegister == first && r.count == 4 && change >= 0) {
            bus.setBehaviour(kSlave, {0, 0, change == 1});
        } else if (change >= 0) {
            silence = change;
        }
    });
    ftdi::ModbusDevice node(owner, &linkMutex, &bus, kSlave);
    ASSERT_TRUE(awaitReads(records[1], 1));
    silence = 1;
    ASSERT_TRUE(awaitReads(records[1], 4));
    silence = 0;
    ASSERT_TRUE(testing_env::eventually([&] { return lines().size() >= 3; }));
    ASSERT_TRUE(awaitReads(records[1], 2));  // and quiet after it

    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3u) << log.text();
    EXPECT_EQ(got[0], "Remote device \"" + device + "\" found at bus address 9, with 2 channels");
    EXPECT_EQ(got[1], "Remote device \"" + device +
                          "\" at bus address 9 stopped answering: reading from the link: no "
                          "answer within the read timeout, or a short answer (FTDI 57)");
    EXPECT_TRUE(std::regex_match(
        got[2],
        std::regex(
            "Remote device \"" + std::regex_replace(device, std::regex("\\."), "\\.") +
            "\" at bus address 9 answers again, after not answering for [0-9]+ s \\([3-9][0-9]* "
            "failed passes\\)")))
        << got[2];
}

TEST_F(DeviceLog, AChannelFailingAloneIsToldOnceThenItsRecoveryWithTheCount) {
    std::atomic<bool> failing{false};
    const std::uint16_t second = records[1];
    bus.setReadHook([&](const RegisterMapMaster::Request& r) {
        if (failing && r.firstRegister == second) {
            throw ModbusException(16);
        }
    });
    ftdi::ModbusDevice node(owner, &linkMutex, &bus, kSlave);
    ASSERT_TRUE(awaitReads(second, 1));
    failing = true;
    ASSERT_TRUE(awaitReads(records[0], 4));  // three whole passes or more with the failure
    failing = false;
    ASSERT_TRUE(testing_env::eventually([&] { return lines().size() >= 3; }));
    ASSERT_TRUE(awaitReads(second, 2));

    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3u) << log.text();
    EXPECT_EQ(got[1], "Channel \"" + device +
                          ".second\": updates failing: an answer with a wrong CRC (Modbus 16)");
    std::smatch count;
    ASSERT_TRUE(std::regex_match(
        got[2], count, std::regex(".*\\.second\": updates succeed again, after ([0-9]+) failed")))
        << got[2];
    EXPECT_GE(std::stoi(count[1]), 3);
}

// Passes scripted channel by channel once the node runs, then passes without failures: what
// each read runs into, and the lines the log then holds after "found", exactly.
TEST_F(DeviceLog, ScriptedPassesGiveExactlyTheseLines) {
    // Answered: the header read answers, the record read after it times out.
    enum Read { Ok, Link, Silent, Late, Crc, Busy, Foreign, Lost, Answered };
    struct Case {
        const char* name;
        std::vector<std::vector<Read>> passes;  // per pass, per channel in record order
        // After "found", with "@" for the device, "<n>" for a number of seconds and "<t>" for
        // a time of day.
        std::vector<std::string> lines;
    };
    const std::string stopped = "Remote device \"@\" at bus address 9 stopped answering: ";
    const std::string again = "Remote device \"@\" at bus address 9 answers again, after ";
    const std::vector<Case> cases = {
        // The USB device being pulled: its loss says so; a link that fails for one pass only
        // is no news.
        {"the link failing for one pass", {{Link, Link}}, {}},
        {"the link failing for three passes",
         {{Link, Link}, {Link, Link}, {Link, Link}},
         {stopped + "writing to the link (FTDI 58)",
          again + "not answering for <n> s (3 failed passes)"}},
        {"a channel failing on the link alone for one pass", {{Ok, Link}}, {}},
        // Back after an outage: one line; a channel failing in the pass of the return is told
        // only if it fails in the next pass too.
        {"a channel failing only in the pass of the return",
         {{Silent, Silent}, {Silent, Silent}, {Ok, Crc}},
         {stopped + "reading from the link: no answer within the read timeout, or a short "
                    "answer (FTDI 57)",
          again + "not answering for <n> s (2 failed passes)"}},
        {"a channel still failing after the pass of the return",
         {{Silent, Silent}, {Ok, Crc}, {Ok, Crc}},
         {stopped + "reading from the link: no answer within the read timeout, or a short "
                    "answer (FTDI 57)",
          again + "not answering for <n> s (1 failed pass)",
          "Channel \"@.second\": updates failing: an answer with a wrong CRC (Modbus 16)",
          "Channel \"@.second\": updates succeed again, after 3 failed"}},
        // Busy through every retry: the device is told at once, with since when and how old
        // its values are, not as a channel after its pass, and that pass counts as failed.
        {"a device busy in its first read",
         {{Busy, Ok}},
         {"Remote device \"@\" at bus address 9 answers busy since <t>, its values are <n> s old",
          again + "answering busy for <n> s (1 failed pass)"}},
        // Every answer garbled: said as such, not as silence.
        {"a device answering garbled",
         {{Crc, Crc}, {Crc, Crc}},
         {"Remote device \"@\" at bus address 9 answers garbled (wrong CRC)",
          again + "answering garbled for <n> s (2 failed passes)"}},
        // Answers after the read timeout: said as such, also when the first exchange of the
        // pass only timed out.
        {"a device answering late",
         {{Late, Late}, {Late, Late}},
         {"Remote device \"@\" at bus address 9 answers late, after the read timeout (FTDI 57)",
          again + "answering late for <n> s (2 failed passes)"}},
        {"a device answering too late to be heard at first",
         {{Silent, Late}, {Late, Silent}},
         {"Remote device \"@\" at bus address 9 answers late, after the read timeout (FTDI 57)",
          again + "answering late for <n> s (2 failed passes)"}},
        // Every channel timed out, yet an answer came: out of step, so the next pass is
        // awaited before the device is called silent; without an answer it is told at once.
        {"a device answering out of step, then late",
         {{Silent, Answered}, {Late, Late}},
         {"Remote device \"@\" at bus address 9 answers late, after the read timeout (FTDI 57)",
          again + "answering late for <n> s (2 failed passes)"}},
        {"a device answering out of step for one pass only", {{Answered, Silent}}, {}},
        {"a silent device, then late",
         {{Silent, Silent}, {Late, Late}},
         {stopped + "reading from the link: no answer within the read timeout, or a short "
                    "answer (FTDI 57)",
          again + "not answering for <n> s (2 failed passes)"}},
        // An exchange lost to another slave's late answer: named so, no failure of this
        // device, and told once however often it happens.
        {"an exchange lost to another slave",
         {{Foreign, Ok}, {Ok, Foreign}},
         {"Remote device \"@\" at bus address 9 lost an exchange to another slave's late "
          "answer, and the one asked again too: an answer from slave 2 arrived while slave 9 "
          "was asked (Modbus 4)"}},
        {"exchanges lost and made good by asking again",
         {{Lost, Ok}, {Lost, Lost}, {Ok, Foreign}},
         {"Remote device \"@\" at bus address 9 lost an exchange to slave 2's late answer, and "
          "answered when asked again"}},
    };
    bus.countAnswers(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_env::LogCapture capture{tlog::Level::Debug, std::chrono::milliseconds(0)};
        std::atomic<bool> armed{false};
        std::atomic<int> pass{-1};
        std::atomic<bool> recordTimesOut{false};
        bus.setReadHook([&](const RegisterMapMaster::Request& r) {
            if (!armed || r.count != 4) {
                // The record reads after their headers go as their headers went.
                if (recordTimesOut.exchange(false)) {
                    throw FTDIException(57);
                }
                return;
            }
            if (r.firstRegister == records[0]) {
                ++pass;
            }
            const int p = pass;
            if (p < 0 || p >= static_cast<int>(c.passes.size())) {
                return;
            }
            const std::size_t channel = r.firstRegister == records[0] ? 0 : 1;
            switch (c.passes[p][channel]) {
                case Ok:
                    return;
                case Link:
                    throw FTDIDriverException(58);
                case Silent:
                    throw FTDIException(57);
                case Late:
                    throw LateAnswerException();
                case Lost:
                    bus.loseExchange(kSlave, 2);
                    return;
                case Answered:
                    recordTimesOut = true;
                    return;
                case Crc:
                    throw ModbusException(16);
                case Busy:
                    throw ZRemoteDevException(6);
                case Foreign:
                    throw ForeignAnswerException(2, kSlave);
            }
        });
        {
            ftdi::ModbusDevice node(owner, &linkMutex, &bus, kSlave);
            ASSERT_TRUE(awaitReads(records[1], 1));
            armed = true;
            ASSERT_TRUE(testing_env::eventually(
                [&] { return pass >= static_cast<int>(c.passes.size()) + 1; }));
            ASSERT_TRUE(awaitReads(records[1], 1));
        }
        bus.setReadHook({});
        std::vector<std::string> got;
        std::istringstream in(capture.take());
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(device) != std::string::npos &&
                line.find(" found at ") == std::string::npos) {
                got.push_back(line);
            }
        }
        std::vector<std::string> want;
        for (const std::string& line : c.lines) {
            want.push_back(std::regex_replace(line, std::regex("@"), device));
        }
        EXPECT_TRUE(testing_env::sameLogLines(got, want)) << ::testing::PrintToString(got);
    }
}

}  // namespace
