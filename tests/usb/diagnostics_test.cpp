// The bus diagnostics against a fault table in the simulator, through the whole stack: a fault
// row at a time is let loose on one of two devices, and the counters published under
// "Diagnostics" for that device and for its bus count exactly what was injected (so many
// timeouts, CRC errors, busy answers injected, so many counted), while the other device counts
// none; so many requests as the simulated device received, so many counted sent. An answer
// under another slave's address is counted for that slave.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/d2xx/sim/simulator.h"
#include "tests/usb/bus_description.h"

namespace {

using namespace busdescription;

constexpr int kClean = 2;
constexpr int kFaulty = 3;
constexpr int kChannels = 3;

opckit::AddressSpace& diagnostics() {
    return opckit::getDiagnosticsSpace();
}

// One diagnostics leaf as published; `exists` false while it is not.
struct Published {
    bool exists = false;
    VARTYPE type = VT_EMPTY;
    std::uint64_t count = 0;
    double real = 0;
    std::u16string text;
    WORD quality = 0;
};

Published published(const std::u16string& path) {
    Published out;
    opckit::LeafSnapshot snap;
    if (!diagnostics().snapshot(path, snap)) {
        return out;
    }
    out.exists = true;
    out.type = snap.value.vt;
    out.count = snap.value.vt == VT_UI8 ? snap.value.ullVal : 0;
    out.real = snap.value.vt == VT_R8 || snap.value.vt == VT_DATE ? snap.value.dblVal : 0;
    out.text = snap.value.vt == VT_BSTR ? win::bstrText(snap.value.bstrVal) : u"";
    out.quality = snap.quality;
    return out;
}

RemoteSpec remote(int address) {
    RemoteSpec r{address, 2, 5000u + address, {}};
    for (int c = 0; c < kChannels; ++c) {
        r.channels.push_back(
            channel("D" + std::to_string(address) + "C" + std::to_string(c), "bar", float(c)));
    }
    return r;
}

class Diagnostics : public ::testing::Test {
  protected:
    void SetUp() override {
        startPublishing();
        diagnostics().finalConstruct(u".");
    }
};

TEST_F(Diagnostics, CountersFollowAFaultTableExactly) {
    const ChipSpec chip{"d", "OrvexD1", "TD1", 8, {remote(kClean), remote(kFaulty)}};
    d2xx::sim::loadBus(busJson({chip}));
    openChip(chip);
    expectTree(chip, expectedTree(chip));

    const std::u16string bus = u"Diagnostics." + branchOf(chip);
    const std::u16string faulty = u"Diagnostics." + nodeBranch(chip, chip.remotes[1]);
    const std::u16string clean = u"Diagnostics." + nodeBranch(chip, chip.remotes[0]);
    const auto count = [](const std::u16string& branch, const char16_t* name) {
        return published(branch + u"." + name).count;
    };

    // One row at a time, each limited to so many requests; then what it must have counted.
    struct Step {
        const char* rows;
        std::map<std::u16string, std::uint64_t> counts;  // of the faulty device, cumulative
    };
    const Step steps[] = {
        {R"([{"fault": "silent", "count": 3}])",
         {{u"ReadTimeouts", 3}, {u"FailedChannelUpdates", 3}}},
        // A garbled answer's read is asked once more: two garbled answers fail one update.
        {R"([{"fault": "bad_crc", "count": 2}])",
         {{u"CrcErrors", 2}, {u"FailedChannelUpdates", 4}}},
        {R"([{"fault": "busy", "count": 4}])",  // retried within the update: no failure
         {{u"ExceptionCode06", 4}, {u"BusyRetries", 4}, {u"ExceptionAnswers", 4}}},
        {R"([{"fault": "exception", "code": 2, "count": 1}])",
         {{u"ExceptionCode02", 1}, {u"ExceptionAnswers", 5}, {u"FailedChannelUpdates", 5}}},
        // The answer from "slave 9" is counted for slave 9, which has no device: only the
        // bus shows the frame; the read asked again gets its answer.
        {R"([{"fault": "wrong_address", "address": 9, "count": 1}])",
         {{u"FailedChannelUpdates", 5}}},
    };
    std::map<std::u16string, std::uint64_t> want = {
        {u"ReadTimeouts", 0},     {u"CrcErrors", 0},       {u"FramesDiscarded", 0},
        {u"ExceptionAnswers", 0}, {u"BusyRetries", 0},     {u"FailedChannelUpdates", 0},
        {u"ExceptionCode06", 0},  {u"ExceptionCode02", 0},
    };
    const auto matches = [&](const std::u16string& branch) {
        for (const auto& [name, n] : want) {
            if (count(branch, name.c_str()) != n) {
                return false;
            }
        }
        return true;
    };
    const auto show = [&](const std::u16string& branch) {
        std::string out;
        for (const auto& [name, n] : want) {
            out += u8(name) + "=" + std::to_string(count(branch, name.c_str())) + " (want " +
                   std::to_string(n) + ") ";
        }
        return out;
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.rows);
        d2xx::sim::setFaults("d", kFaulty, step.rows);
        for (const auto& [name, n] : step.counts) {
            want[name] = n;
        }
        ASSERT_TRUE(await([&] { return matches(faulty); }, std::chrono::seconds(30)))
            << show(faulty);
    }
    // Another slave's frame is no failure of the faulty device: its last error stays.
    EXPECT_EQ(u8(published(faulty + u".LastError").text),
              "an exception answer, an impossible record size or no master (remote device 0)");
    EXPECT_EQ(published(faulty + u".LastErrorTime").type, VT_DATE);

    // Two more publications of the faulty device: nothing more is counted, and as many
    // requests as the device received were counted sent.
    for (int round = 0; round < 2; ++round) {
        const std::uint64_t before = count(faulty, u"RequestsSent");
        ASSERT_TRUE(await([&] { return count(faulty, u"RequestsSent") > before; }));
    }
    EXPECT_TRUE(matches(faulty)) << show(faulty);
    EXPECT_TRUE(await([&] {
        return count(faulty, u"RequestsSent") == d2xx::sim::requestCount("d", kFaulty) &&
               count(clean, u"RequestsSent") == d2xx::sim::requestCount("d", kClean);
    })) << count(faulty, u"RequestsSent")
        << " counted, " << d2xx::sim::requestCount("d", kFaulty) << " received";

    // The clean device counted no failure at all; every request got its good answer.
    for (const char16_t* name : {u"ReadTimeouts", u"CrcErrors", u"FramesDiscarded",
                                 u"ExceptionAnswers", u"BusyRetries", u"FailedChannelUpdates"}) {
        EXPECT_EQ(count(clean, name), 0u) << u8(name);
    }
    EXPECT_TRUE(
        await([&] { return count(clean, u"GoodAnswers") == count(clean, u"RequestsSent"); }));
    EXPECT_EQ(u8(published(clean + u".LastError").text), "");
    EXPECT_EQ(published(clean + u".LastErrorTime").type, VT_EMPTY);
    EXPECT_EQ(published(clean + u".LastGoodAnswer").type, VT_DATE);

    // The bus: its two devices together and the frame of "slave 9"; its timeouts also count
    // the empty addresses it polls.
    want.erase(u"ReadTimeouts");
    want[u"FramesDiscarded"] = 1;
    EXPECT_TRUE(await([&] { return matches(bus); })) << show(bus);
    EXPECT_GE(count(bus, u"ReadTimeouts"), 3u);
    // The scan of the 60 empty addresses is counted apart: what is left of the bus's timeouts
    // are the faulty device's three.
    EXPECT_GT(count(bus, u"EmptyAddressScans"), 0u);
    EXPECT_TRUE(await([&] {
        return count(bus, u"ReadTimeouts") - count(bus, u"EmptyAddressTimeouts") == 3u;
    })) << count(bus, u"ReadTimeouts")
        << " timeouts, " << count(bus, u"EmptyAddressTimeouts") << " at empty addresses";
    EXPECT_LE(count(bus, u"EmptyAddressTimeouts"), count(bus, u"EmptyAddressScans"));
    EXPECT_EQ(count(faulty, u"EmptyAddressScans"), 0u);
    EXPECT_EQ(published(bus + u".LastAddressPassMs").type, VT_R8);
    EXPECT_GT(published(bus + u".LastAddressPassMs").real, 0.0);
    const Published wire = published(bus + u".WireTimeInUsePercent");
    EXPECT_EQ(wire.type, VT_R8);
    EXPECT_GE(wire.real, 0.0);
    EXPECT_LE(wire.real, 100.0);

    // When the chip goes, its diagnostics stay, marked not connected.
    unplugAndAwaitGone({"d"}, {branchOf(chip)});
    EXPECT_TRUE(await([&] {
        return published(bus + u".RequestsSent").quality == opckit::kQualityNotConnected &&
               published(faulty + u".RequestsSent").quality == opckit::kQualityNotConnected;
    }));
    EXPECT_EQ(count(faulty, u"CrcErrors"), 2u);
}

// The scan of the empty addresses is silence where nothing is, not an error of the bus: a
// healthy bus keeps no last error through pass after pass; a device that stops answering is
// the bus's last error, and stays it through the passes after.
TEST_F(Diagnostics, TheScanOfEmptyAddressesLeavesNoLastError) {
    const ChipSpec chip{"e", "OrvexE1", "TE1", 8, {remote(kClean)}};
    d2xx::sim::loadBus(busJson({chip}));
    openChip(chip);
    expectTree(chip, expectedTree(chip));
    const std::u16string bus = u"Diagnostics." + branchOf(chip);
    const std::u16string device = u"Diagnostics." + nodeBranch(chip, chip.remotes[0]);
    const auto count = [](const std::u16string& leaf) { return published(leaf).count; };
    // Two publications that each saw a whole pass over the empty addresses.
    const auto awaitTwoPasses = [&] {
        for (int round = 0; round < 2; ++round) {
            const std::uint64_t before = count(bus + u".EmptyAddressTimeouts");
            ASSERT_TRUE(await([&] { return count(bus + u".EmptyAddressTimeouts") > before + 60; },
                              std::chrono::seconds(30)));
        }
    };

    awaitTwoPasses();
    EXPECT_EQ(u8(published(bus + u".LastError").text), "");
    EXPECT_EQ(published(bus + u".LastErrorTime").type, VT_EMPTY);

    d2xx::sim::setFaults("e", kClean, R"([{"fault": "silent", "count": 1}])");
    ASSERT_TRUE(
        await([&] { return count(device + u".ReadTimeouts") == 1u; }, std::chrono::seconds(30)));
    awaitTwoPasses();
    const std::string deviceError = u8(published(device + u".LastError").text);
    EXPECT_NE(deviceError.find("no answer within the read timeout"), std::string::npos)
        << deviceError;
    EXPECT_EQ(u8(published(bus + u".LastError").text), deviceError);
    EXPECT_EQ(published(bus + u".LastErrorTime").type, VT_DATE);
    EXPECT_EQ(published(bus + u".LastErrorTime").real, published(device + u".LastErrorTime").real);

    unplugAndAwaitGone({"e"}, {branchOf(chip)});
}

}  // namespace
