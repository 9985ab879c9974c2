// What the history offers its readers (the OPC UA endpoint's HistoryRead, the Sparkplug
// publisher's store and forward, the web page's trends): the recorded writes of each item leaf,
// found by item path, so a leaf's history survives restarts, unplug and replug. Implemented by
// the history store; any thread may call it, and each call sees one consistent view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/owned_variant.h"

namespace opckit::history {

// A point in time as the address space keeps it: FILETIME ticks, 100 ns since 1601-01-01 UTC.
using Ticks = std::int64_t;

// One recorded write of a leaf: a value with its quality, or a quality change alone (the value
// then is the one the leaf kept). `time` is the leaf's time stamp for a value, and the moment
// the change happened for a quality change. `sequence` grows with every sample the store takes,
// over all leaves, in the order they were written: a reader's place in the history.
struct Sample {
    Ticks time = 0;
    std::uint16_t quality = 0;
    win::OwnedVariant value;
    std::uint64_t sequence = 0;
};

// Where a paged read stopped: its next call resumes after this sample.
struct Position {
    Ticks time = 0;
    std::uint64_t sequence = 0;
};

// One sample of any leaf, for readers that follow every change in the order it was written.
struct Change {
    std::u16string itemPath;
    Sample sample;
};

class Reader {
  public:
    virtual ~Reader() = default;

    // The samples of the leaf `itemPath` with from <= time <= to, in (time, sequence) order,
    // newest first when asked; after `resume` when given; at most `limit` (0: no limit).
    // An unknown leaf has an empty history. False, with `error` in words, when the history
    // cannot be read.
    virtual bool readRaw(std::u16string_view itemPath, Ticks from, Ticks to, bool newestFirst,
                         const Position* resume, std::size_t limit, std::vector<Sample>& out,
                         std::string& error) = 0;

    // Every sample with a sequence above `after`, in sequence order, at most `limit`: what a
    // reader that forwards changes has not yet seen. Samples trimmed by retention are gone.
    virtual bool readChanges(std::uint64_t after, std::size_t limit, std::vector<Change>& out,
                             std::string& error) = 0;

    // A reader's own mark kept with the history, so that it survives a restart (even a kill):
    // for instance the sequence up to which changes were delivered. 0 until first saved.
    virtual bool saveMark(std::string_view name, std::uint64_t value, std::string& error) = 0;
    virtual std::uint64_t loadMark(std::string_view name) = 0;
};

}  // namespace opckit::history
