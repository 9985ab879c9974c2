// Bus files for tests of the device stack, written from a small description of chips, remote
// devices and channels, and what a reader should then find in the address space: the names of
// branches, the expected tree, the chip's device object opened as the scanner would.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/usb/ftdi_device.h"
#include "tests/usb/device_tree.h"

namespace busdescription {

using namespace devtree;
using opckit::kQualityGood;

// The nine leaves of a channel, their figures in the order of the bus file's keys below.
inline const char* const kFloatLeaves[] = {"value",     "freq",  "min_level", "max_level",
                                           "reference", "sense", "resolution"};

struct ChannelSpec {
    std::string name;
    std::string measure;
    float figures[7];  // as kFloatLeaves
};

struct RemoteSpec {
    int address;
    unsigned typeCode;
    unsigned long long serial;
    std::vector<ChannelSpec> channels;
    std::string faults = "[]";  // the device's fault rows, as the bus file writes them
};

inline std::string channelJson(const ChannelSpec& c) {
    std::ostringstream out;
    out << R"({"name": ")" << c.name << R"(", "measure": ")" << c.measure << '"';
    for (int i = 0; i < 7; ++i) {
        out << ", \"" << kFloatLeaves[i] << "\": " << c.figures[i];
    }
    return out.str() + "}";
}

inline std::string remoteJson(const RemoteSpec& r) {
    std::ostringstream out;
    out << R"({"address": )" << r.address << R"(, "type_code": )" << r.typeCode << R"(, "serial": )"
        << r.serial << R"(, "channels": [)";
    for (std::size_t i = 0; i < r.channels.size(); ++i) {
        out << (i > 0 ? ", " : "") << channelJson(r.channels[i]);
    }
    return out.str() + "], \"faults\": " + r.faults + "}";
}

struct ChipSpec {
    std::string name;
    std::string description;
    std::string serial;
    int type;
    std::vector<RemoteSpec> remotes;
};

inline std::string chipJson(const ChipSpec& c) {
    std::ostringstream out;
    out << R"({"name": ")" << c.name << R"(", "type": )" << c.type << R"(, "description": ")"
        << c.description << R"(", "serial": ")" << c.serial
        << R"(", "chip_id": 77, "user_area": {"baud": 19200}, "bus": {"devices": [)";
    for (std::size_t i = 0; i < c.remotes.size(); ++i) {
        out << (i > 0 ? ", " : "") << remoteJson(c.remotes[i]);
    }
    return out.str() + "]}}";
}

inline std::string busJson(const std::vector<ChipSpec>& chips, double timeScale = 0.001) {
    std::ostringstream out;
    out << R"({"time_scale": )" << timeScale << R"(, "chips": [)";
    for (std::size_t i = 0; i < chips.size(); ++i) {
        out << (i > 0 ? ", " : "") << chipJson(chips[i]);
    }
    return out.str() + "]}";
}

inline std::u16string wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

inline std::u16string serial15(const std::string& serial) {
    return std::u16string(15 - serial.size(), u'0') + wide(serial);
}

inline std::u16string branchOf(const ChipSpec& c) {
    return wide(c.description) + u"_" + serial15(c.serial);
}

inline std::u16string typeName(unsigned code) {
    static const char16_t* const names[] = {u"UNKNOWN", u"LOADER", u"TM-100", u"TM-110",
                                            u"TM-120",  u"TM-200", u"TM-210", u"TM-220"};
    return code < 8 ? names[code] : u"Unknown";
}

inline std::u16string nodeBranch(const ChipSpec& c, const RemoteSpec& r) {
    return branchOf(c) + u"." + typeName(r.typeCode) + u"_" +
           wide(std::to_string(static_cast<std::uint32_t>(r.serial)));
}

// What a reader should find below a chip's branch: every leaf with its type and value.
struct Want {
    VARTYPE type = VT_EMPTY;
    std::u16string text;  // VT_BSTR
    float number = 0;     // VT_R4
};
struct Expected {
    std::map<std::u16string, Want> leaves;
    std::set<std::u16string> branches;
};

inline void expectText(Expected& e, const std::u16string& path, const std::u16string& text) {
    e.leaves[path] = Want{VT_BSTR, text, 0};
}

inline void addRemote(Expected& e, const ChipSpec& chip, const RemoteSpec& r) {
    const std::u16string node = nodeBranch(chip, r);
    e.branches.insert(node);
    expectText(e, node + u".name", typeName(r.typeCode));
    expectText(e, node + u".serial", wide(std::to_string(static_cast<std::uint32_t>(r.serial))));
    for (const ChannelSpec& c : r.channels) {
        const std::u16string ch = node + u"." + wide(c.name);
        e.branches.insert(ch);
        expectText(e, ch + u".name", wide(c.name));
        expectText(e, ch + u".measure", wide(c.measure));
        for (int i = 0; i < 7; ++i) {
            e.leaves[ch + u"." + wide(kFloatLeaves[i])] = Want{VT_R4, u"", c.figures[i]};
        }
    }
}

inline Expected expectedTree(const ChipSpec& chip) {
    Expected e;
    expectText(e, branchOf(chip) + u".name", wide(chip.description));
    expectText(e, branchOf(chip) + u".serial", serial15(chip.serial));
    for (const RemoteSpec& r : chip.remotes) {
        addRemote(e, chip, r);
    }
    return e;
}

// The chip's whole tree is published with good quality: exactly the expected branches and
// leaves, with their types and values.
inline void expectTree(const ChipSpec& chip, const Expected& e) {
    const std::u16string top = branchOf(chip);
    ASSERT_TRUE(await([&] { return allQuality(top, kQualityGood, e.leaves.size()); }))
        << u8(top) << ": " << leavesUnder(top).size() << " of " << e.leaves.size()
        << " leaves; not good: " << leavesWithout(top, kQualityGood);
    const std::vector<std::u16string> branches = branchesUnder(top);
    EXPECT_EQ(e.branches, std::set<std::u16string>(branches.begin(), branches.end()));
    const std::vector<std::u16string> leaves = leavesUnder(top);
    EXPECT_EQ(e.leaves.size(), leaves.size());
    for (const auto& [path, want] : e.leaves) {
        const Leaf got = leaf(path);
        ASSERT_TRUE(got.exists) << u8(path);
        EXPECT_EQ(want.type, got.type) << u8(path);
        EXPECT_EQ(kQualityGood, got.quality) << u8(path);
        EXPECT_NE(0u, fileTimeTicks(got.stamp)) << u8(path);
        if (want.type == VT_BSTR) {
            EXPECT_EQ(u8(want.text), u8(got.text)) << u8(path);
        } else {
            EXPECT_FLOAT_EQ(want.number, got.number()) << u8(path);
        }
    }
}

// Leaves of `want` that show Good but hold something the device never served, as
// "path=value".
inline std::vector<std::string> wrongGoodLeaves(const Expected& want) {
    std::vector<std::string> wrong;
    for (const auto& [path, w] : want.leaves) {
        const Leaf got = leaf(path);
        if (!got.exists || got.quality != kQualityGood) {
            continue;
        }
        const bool same = w.type == VT_BSTR ? got.type == VT_BSTR && got.text == w.text
                                            : got.type == VT_R4 && got.number() == w.number;
        if (!same) {
            wrong.push_back(u8(path) + "=" +
                            (got.type == VT_BSTR ? u8(got.text) : std::to_string(got.number())));
        }
    }
    return wrong;
}

// Constructs the chip's device object as the scanner would, and lets go of it.
inline void openChip(const ChipSpec& chip) {
    const int index = listIndexOf(chip.serial);
    ASSERT_GE(index, 0) << chip.name;
    new ftdi::FtdiDevice(static_cast<std::uint32_t>(index));
}

inline ChannelSpec channel(const std::string& name, const std::string& measure, float base) {
    return ChannelSpec{name, measure, {base, 2, -40, 125, 1, 0.5f, 0.25f}};
}

}  // namespace busdescription
