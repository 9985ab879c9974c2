// Store and forward for the Sparkplug publisher: which changes of the history the hosts have been
// sent, kept with the history as marks so that it survives restarts (even a kill), and the
// backlog the next session sends as historical data. Owned and used by the publisher's thread.
//
// Positions are the history's sequences (history_reader.h): a live change of journal entry j is
// the sample base + j. A session sends its births, then live data from the journal entry where it
// was born (the boundary B); everything recorded below B and not yet sent is its backlog, sent in
// sequence order beside the live data. What a session sent live while an older backlog still
// waited, or around the changes of a device that was not born yet when the session ended, is kept
// as a stretch, so that no later session sends it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "serving/history/history_reader.h"

namespace serving::sparkplug {

// What was sent: every sequence up to `through`, and the stretches above it. Plain data.
class Delivered {
  public:
    using Stretch = std::pair<std::uint64_t, std::uint64_t>;  // first and last, both sent

    std::uint64_t through() const { return through_; }
    const std::vector<Stretch>& stretches() const { return stretches_; }
    bool contains(std::uint64_t sequence) const;
    // [first, last] was sent (or holds nothing to send).
    void add(std::uint64_t first, std::uint64_t last);
    // Each of these was sent (at once: the stretches are merged once).
    void add(const std::vector<Stretch>& sent);

    // As marks under `prefix`, and back (marks that make no sense are left out).
    history::Marks toMarks(const std::string& prefix) const;
    static Delivered fromMarks(const history::Marks& marks, const std::string& prefix);
    bool operator==(const Delivered& o) const {
        return through_ == o.through_ && stretches_ == o.stretches_;
    }

  private:
    std::uint64_t through_ = 0;
    std::vector<Stretch> stretches_;  // in order, apart, each above through_ + 1
};

class Backfill {
  public:
    // `history` null: nothing is kept or forwarded. `rate`: backlog changes a second at most.
    Backfill(history::Reader* history, std::uint64_t rate);
    ~Backfill();
    bool on() const { return history_ != nullptr; }

    // A session was born; its live data go on from the journal entry numbered `journalNext`.
    void sessionBorn(std::uint64_t journalNext);
    // The session ended: what it handed over but the connection had not yet written is not
    // counted as sent; the position is saved.
    void sessionEnded();
    // Live data of every journal entry below `journalNext` were handed to the connection, but
    // for the entries `held` (in order): changes of devices still waiting for their births. An
    // entry a later call no longer holds was handed since; one still held when the session ends
    // is left to the next session's backlog.
    void liveHanded(std::uint64_t journalNext, const std::vector<std::uint64_t>& held = {});
    // The connection has written everything handed to it: the handed positions count as sent.
    void allWritten();

    // The next backlog changes to send, at most `max` and at most what the rate allows by now;
    // none while the recorder has not reached the boundary or when the backlog is drained.
    bool take(std::size_t max, std::vector<history::Change>& out);
    // The changes of the last take were handed over (those that could be sent) or passed over.
    void handed();
    // Passed over because their device is not born now (or their leaf is unknown).
    void passedOver(std::uint64_t count) { passedOver_ += count; }
    bool draining() const { return draining_; }

    // Saves the position when it moved and a second has gone (or at once with `now`).
    void save(bool now = false);

    const Delivered& delivered() const { return delivered_; }

  private:
    void finishDrain();

    history::Reader* history_;
    const std::uint64_t rate_;
    Delivered delivered_;
    bool marked_ = false;  // a position was ever saved (before that, nothing is owed)
    bool dirty_ = false;
    std::chrono::steady_clock::time_point lastSave_{};

    bool born_ = false;
    std::uint64_t boundary_ = 0;     // B: the first sequence sent live this session
    std::uint64_t liveHanded_ = 0;   // live sent up to this sequence (exclusive), not yet written
    std::uint64_t liveWritten_ = 0;  // live written up to this sequence (exclusive)
    std::vector<std::uint64_t> heldHanded_;   // below liveHanded_ and not handed, in order
    std::vector<std::uint64_t> heldWritten_;  // below liveWritten_ and not counted as sent
    bool draining_ = false;
    bool started_ = false;    // the drain's first line was logged
    bool drainDone_ = false;  // the cursor is read to the boundary
    std::uint64_t lastRead_ = 0;
    std::unique_ptr<history::ChangeCursor> cursor_;
    std::uint64_t drainFrom_ = 0;      // the drain covers (drainFrom_, boundary_)
    std::uint64_t backlogHanded_ = 0;  // the drain handed up to this sequence
    std::uint64_t backlogSent_ = 0;    // and the connection wrote up to this one
    std::uint64_t sentInDrain_ = 0;
    std::uint64_t passedOver_ = 0;
    std::vector<history::Change> ahead_;  // read but not yet allowed by the rate
    double credit_ = 0;
    std::chrono::steady_clock::time_point lastCredit_{};
    std::chrono::steady_clock::time_point drainStart_{};
    bool failing_ = false;      // reading the backlog fails (said once)
    bool saveFailing_ = false;  // saving the position fails (said once)
};

}  // namespace serving::sparkplug
