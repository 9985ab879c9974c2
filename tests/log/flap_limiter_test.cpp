// The limiter that keeps a flapping device to one line per window, on a clock of the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace {

using Clock = tlog::FlapLimiter::Clock;
using std::chrono::seconds;

// One step: at `at` seconds either a line of `source` is offered (`text` set) or the held
// lines are asked for (`source` empty); `out` is what comes out to be written, joined by "|".
struct Step {
    double at;
    const char* source;
    const char* text;
    const char* out;
};

std::string run(const std::vector<Step>& steps) {
    tlog::FlapLimiter limiter(seconds(10));
    const Clock::time_point start{};
    std::string failures;
    for (const Step& step : steps) {
        const Clock::time_point now = start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(step.at));
        std::string out;
        if (*step.source != '\0') {
            if (auto line = limiter.offer(step.source, {tlog::Level::Info, step.text}, now)) {
                out = line->text;
            }
        } else {
            for (const auto& line : limiter.due(now)) {
                out += (out.empty() ? "" : "|") + line.text;
            }
        }
        if (out != step.out) {
            failures +=
                "at " + std::to_string(step.at) + ": [" + out + "] instead of [" + step.out + "]\n";
        }
    }
    return failures;
}

TEST(FlapLimiter, TheFirstLineOfEachSourceGoesAtOnce) {
    EXPECT_EQ(run({{0, "a", "a lost", "a lost"}, {0.5, "b", "b lost", "b lost"}, {1, "", "", ""}}),
              "");
}

TEST(FlapLimiter, ALineWithinTheWindowWaitsForItsEndAsItIs) {
    EXPECT_EQ(run({{0, "a", "a lost", "a lost"},
                   {3, "a", "a back", ""},
                   {9.9, "", "", ""},
                   {10, "", "", "a back (7 s ago)"},
                   {11, "", "", ""}}),
              "");
}

TEST(FlapLimiter, AFlappingSourceGivesOneLinePerWindowWithItsCount) {
    std::vector<Step> steps = {{0, "a", "a lost", "a lost"}};
    // Lost and back every second for 30 s, the held lines asked for in between: a line at each
    // window's end only, standing for the ten changes since the last.
    for (int t = 1; t <= 30; ++t) {
        const bool windowEnds = t % 10 == 0;
        steps.push_back({double(t), "a", t % 2 == 1 ? "a back" : "a lost",
                         windowEnds ? "a lost (flapping: 10 changes since the last line)" : ""});
        steps.push_back({t + 0.5, "", "", ""});
    }
    EXPECT_EQ(run(steps), "");
}

TEST(FlapLimiter, AQuietSourceIsForgottenAndALateLineSaysWhatItFolds) {
    EXPECT_EQ(
        run({// quiet for a whole window: forgotten, its next line goes at once
             {0, "a", "a lost", "a lost"},
             {10, "", "", ""},
             {11, "a", "a back", "a back"},
             // held lines nobody asked for are folded into the first line after the window
             {12, "a", "a lost", ""},
             {13, "a", "a back", ""},
             {25, "a", "a lost", "a lost (flapping: 3 changes since the last line)"},
             // a source that wrote stays apart from one that did not
             {26, "b", "b lost", "b lost"},
             {27, "a", "a back", ""},
             {34.9, "", "", ""},
             {35.5, "", "", "a back (8 s ago)"},
             // flushed lines fold their count too
             {36, "a", "a lost", ""},
             {37, "a", "a back", ""},
             {45.2, "", "", ""},
             {45.6, "", "", "a back (flapping: 2 changes since the last line, this one 8 s ago)"}}),
        "");
}

}  // namespace
