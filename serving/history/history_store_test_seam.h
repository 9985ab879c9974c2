// A seam of the history store for tests: a hook the flush calls at stages of its write, so that a
// test can hold a flush there (on the flushing thread) while other threads read. Set it while no
// flush runs; production code never sets it.
#pragma once

#include <functional>

namespace serving::history::test_seam {

enum class FlushStage {
    kBegun,      // the write has begun (its transaction open, if it has one), nothing written
    kCommitted,  // the commit and the tail log's sync have returned; memory still holds both
};

// Empty: no hook.
void setFlushHook(std::function<void(FlushStage)> hook);

}  // namespace serving::history::test_seam
