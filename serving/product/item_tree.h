// The shape of the item tree that the device floor publishes, as the front ends read it: a
// branch per USB device at the top, a branch per remote device below it, a branch per channel
// below that holding the channel's leaves; and the diagnostics beside it under one folder.
// Constants only; any thread.
#pragma once

#include <string_view>

namespace serving::product {

// The channel's measured value: every write of it is kept, even of an equal value.
inline constexpr std::u16string_view kValueLeaf = u"value";
// The channel's unit, as the device names it.
inline constexpr std::u16string_view kMeasureLeaf = u"measure";
// The channel's measuring range, as the device gives it.
inline constexpr std::u16string_view kMinLevelLeaf = u"min_level";
inline constexpr std::u16string_view kMaxLevelLeaf = u"max_level";

// The folder of the bus and device diagnostics, and how its item paths begin.
inline constexpr std::u16string_view kDiagnosticsFolder = u"Diagnostics";
inline constexpr std::u16string_view kDiagnosticsPrefix = u"Diagnostics.";

// The branches in that folder that the serving side's parts write about themselves, beside the
// buses' ("Diagnostics.Sparkplug.server", ...). A bus's branch is named "<description>_<serial>"
// after its USB device, so a name without '_' never meets one; readers that take the folder's
// branches for buses (the web page, /metrics) pass these by.
inline constexpr std::u16string_view kHistoryBranch = u"Diagnostics.History";
inline constexpr std::u16string_view kSparkplugBranch = u"Diagnostics.Sparkplug";
inline constexpr std::u16string_view kReverseConnectBranch = u"Diagnostics.ReverseConnect";
inline constexpr std::u16string_view kServingBranches[] = {kHistoryBranch, kSparkplugBranch,
                                                           kReverseConnectBranch};

// Whether the branch of this item path is a serving part's, not a bus's.
constexpr bool isServingBranch(std::u16string_view path) {
    for (std::u16string_view serving : kServingBranches) {
        if (path == serving) {
            return true;
        }
    }
    return false;
}

}  // namespace serving::product
