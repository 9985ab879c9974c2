#include "serving/sparkplug/backfill.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/log/log.h"

namespace serving::sparkplug {

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPrefix = "sparkplug.delivered.";
const std::string kThrough = "through";
const std::string kStretch = "stretch.";
constexpr std::chrono::seconds kSaveEvery{1};
constexpr double kBurstSeconds = 0.25;  // credit the rate lets pile up while nothing is taken

std::string utcOf(history::Ticks ticks) {
    const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000 - 11644473600ll);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

}  // namespace

// --- Delivered -------------------------------------------------------------------------------

bool Delivered::contains(std::uint64_t sequence) const {
    if (sequence <= through_) {
        return true;
    }
    const auto after =
        std::upper_bound(stretches_.begin(), stretches_.end(), Stretch{sequence, UINT64_MAX});
    return after != stretches_.begin() && std::prev(after)->second >= sequence;
}

void Delivered::add(std::uint64_t first, std::uint64_t last) {
    add(std::vector<Stretch>{{first, last}});
}

void Delivered::add(const std::vector<Stretch>& sent) {
    bool grew = false;
    for (auto [first, last] : sent) {
        last = std::min<std::uint64_t>(last, INT64_MAX);  // the history's sequences never go past
        if (last < first || last <= through_) {
            continue;
        }
        stretches_.emplace_back(std::max(first, through_ + 1), last);
        grew = true;
    }
    if (!grew) {
        return;
    }
    std::sort(stretches_.begin(), stretches_.end());
    std::vector<Stretch> merged;
    for (const Stretch& s : stretches_) {
        if (!merged.empty() && s.first <= merged.back().second + 1) {
            merged.back().second = std::max(merged.back().second, s.second);
        } else {
            merged.push_back(s);
        }
    }
    if (!merged.empty() && merged.front().first <= through_ + 1) {
        through_ = merged.front().second;
        merged.erase(merged.begin());
    }
    stretches_ = std::move(merged);
}

history::Marks Delivered::toMarks(const std::string& prefix) const {
    history::Marks marks{{prefix + kThrough, through_}};
    for (const Stretch& s : stretches_) {
        char first[24];
        std::snprintf(first, sizeof first, "%020" PRIu64, s.first);  // names sort as numbers
        marks.emplace_back(prefix + kStretch + first, s.second);
    }
    return marks;
}

Delivered Delivered::fromMarks(const history::Marks& marks, const std::string& prefix) {
    Delivered d;
    std::vector<Stretch> stretches;
    for (const auto& [name, value] : marks) {
        if (name == prefix + kThrough) {
            d.through_ = std::min<std::uint64_t>(value, INT64_MAX);
        } else if (name.compare(0, prefix.size() + kStretch.size(), prefix + kStretch) == 0) {
            const std::string digits = name.substr(prefix.size() + kStretch.size());
            char* end = nullptr;
            const unsigned long long first = std::strtoull(digits.c_str(), &end, 10);
            if (!digits.empty() && *end == '\0' && first <= value) {
                stretches.emplace_back(first, value);
            }
        }
    }
    for (const Stretch& s : stretches) {
        d.add(s.first, s.second);
    }
    return d;
}

// --- Backfill --------------------------------------------------------------------------------

Backfill::Backfill(history::Reader* history, std::uint64_t rate)
    : history_(history), rate_(std::max<std::uint64_t>(rate, 1)) {
    if (history_ != nullptr) {
        const history::Marks marks = history_->loadMarks(kPrefix);
        marked_ = !marks.empty();
        delivered_ = Delivered::fromMarks(marks, kPrefix);
    }
}

Backfill::~Backfill() = default;

void Backfill::sessionBorn(std::uint64_t journalNext) {
    if (history_ == nullptr) {
        return;
    }
    born_ = true;
    boundary_ = history_->livePosition().base + journalNext;
    liveHanded_ = liveWritten_ = boundary_;
    heldHanded_.clear();
    heldWritten_.clear();
    if (!marked_) {
        // The first session of this history: what was recorded before it is owed to no one.
        delivered_.add(1, boundary_ - 1);
        marked_ = true;
        dirty_ = true;
        save(true);
    }
    drainFrom_ = delivered_.through();
    backlogHanded_ = backlogSent_ = drainFrom_;
    draining_ = drainFrom_ + 1 < boundary_;
    started_ = false;
    drainDone_ = false;
    sentInDrain_ = passedOver_ = 0;
    ahead_.clear();
    cursor_ = draining_ ? history_->changes(drainFrom_, boundary_) : nullptr;
    credit_ = 0;
    lastCredit_ = Clock::now();
}

void Backfill::sessionEnded() {
    if (history_ == nullptr || !born_) {
        return;
    }
    born_ = false;
    liveHanded_ = liveWritten_;
    heldHanded_ = heldWritten_;
    backlogHanded_ = backlogSent_;
    if (draining_ && started_) {
        tlog::info(
            "Sparkplug: the backlog's forwarding stops with the session (%llu changes sent); "
            "the next session goes on with it",
            static_cast<unsigned long long>(sentInDrain_));
    }
    draining_ = false;
    cursor_.reset();
    ahead_.clear();
    save(true);
}

void Backfill::liveHanded(std::uint64_t journalNext, const std::vector<std::uint64_t>& held) {
    if (history_ == nullptr || !born_) {
        return;
    }
    const std::uint64_t base = history_->livePosition().base;
    liveHanded_ = std::max(liveHanded_, base + journalNext);
    heldHanded_.clear();
    for (std::uint64_t entry : held) {
        if (base + entry >= boundary_ && base + entry < liveHanded_) {
            heldHanded_.push_back(base + entry);
        }
    }
}

void Backfill::allWritten() {
    if (history_ == nullptr || !born_) {
        return;
    }
    if (liveHanded_ > liveWritten_ || heldHanded_ != heldWritten_) {
        // Those held before and handed since, then the new live ones around what is held now.
        std::vector<Delivered::Stretch> sent;
        for (std::uint64_t s : heldWritten_) {
            if (!std::binary_search(heldHanded_.begin(), heldHanded_.end(), s)) {
                sent.emplace_back(s, s);
            }
        }
        std::uint64_t from = liveWritten_;
        for (auto s = std::lower_bound(heldHanded_.begin(), heldHanded_.end(), liveWritten_);
             s != heldHanded_.end(); ++s) {
            if (*s > from) {
                sent.emplace_back(from, *s - 1);
            }
            from = *s + 1;
        }
        if (from < liveHanded_) {
            sent.emplace_back(from, liveHanded_ - 1);
        }
        delivered_.add(sent);
        liveWritten_ = liveHanded_;
        heldWritten_ = heldHanded_;
        dirty_ = true;
    }
    if (backlogHanded_ > backlogSent_) {
        delivered_.add(backlogSent_ + 1, backlogHanded_);
        backlogSent_ = backlogHanded_;
        dirty_ = true;
    }
    if (draining_ && drainDone_ && backlogSent_ + 1 >= boundary_) {
        finishDrain();
    }
}

void Backfill::finishDrain() {
    draining_ = false;
    cursor_.reset();
    if (started_) {
        const double seconds = std::chrono::duration<double>(Clock::now() - drainStart_).count();
        tlog::info("Sparkplug: the backlog is forwarded: %llu changes in %.1f s%s",
                   static_cast<unsigned long long>(sentInDrain_), seconds,
                   passedOver_ > 0 ? (", " + std::to_string(passedOver_) +
                                      " of devices not born now passed over")
                                         .c_str()
                                   : "");
    }
    save(true);
}

bool Backfill::take(std::size_t max, std::vector<history::Change>& out) {
    if (!draining_ || drainDone_ || !born_) {
        return false;
    }
    const Clock::time_point now = Clock::now();
    credit_ = std::min(credit_ + rate_ * std::chrono::duration<double>(now - lastCredit_).count(),
                       std::max(1.0, rate_ * kBurstSeconds));
    lastCredit_ = now;
    // The boundary's changes must all be in the history before the backlog is read up to it.
    if (history_->livePosition().taken < boundary_) {
        return false;
    }
    const std::size_t allowed = std::min<std::size_t>(max, static_cast<std::size_t>(credit_));
    if (allowed == 0) {
        return false;
    }
    if (ahead_.size() < allowed) {
        std::string error;
        const std::size_t had = ahead_.size();
        if (!cursor_->next(std::max<std::size_t>(allowed, 4096) - had, ahead_, error)) {
            if (!failing_) {
                tlog::warning("Sparkplug: the backlog cannot be read: %s; trying again",
                              error.c_str());
                failing_ = true;
            }
            return false;
        }
        failing_ = false;
        if (ahead_.size() == had && had == 0) {
            drainDone_ = true;
            backlogHanded_ = boundary_ - 1;
            if (!started_) {
                draining_ = false;  // nothing was owed after all
                delivered_.add(drainFrom_ + 1, boundary_ - 1);
                dirty_ = true;
                return false;
            }
            return true;
        }
    }
    if (!started_) {
        started_ = true;
        drainStart_ = now;
        tlog::info(
            "Sparkplug: forwarding about %llu changes kept since %s as historical data, at up "
            "to %llu a second",
            static_cast<unsigned long long>(history_->countChanges(drainFrom_, boundary_)),
            utcOf(ahead_.front().sample.time).c_str(), static_cast<unsigned long long>(rate_));
    }
    const std::size_t n = std::min(allowed, ahead_.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!delivered_.contains(ahead_[i].sample.sequence)) {
            out.push_back(std::move(ahead_[i]));
        }
    }
    lastRead_ = ahead_[n - 1].sample.sequence;
    ahead_.erase(ahead_.begin(), ahead_.begin() + n);
    credit_ -= n;
    sentInDrain_ += out.size();
    return true;
}

void Backfill::handed() {
    if (history_ != nullptr && born_ && !drainDone_) {
        backlogHanded_ = std::max(backlogHanded_, lastRead_);
    }
}

void Backfill::save(bool now) {
    if (history_ == nullptr || !dirty_ || (!now && Clock::now() - lastSave_ < kSaveEvery)) {
        return;
    }
    std::string error;
    if (history_->saveMarks(kPrefix, delivered_.toMarks(kPrefix), error)) {
        dirty_ = false;
        lastSave_ = Clock::now();
        saveFailing_ = false;
    } else if (!saveFailing_) {
        tlog::warning("Sparkplug: the forwarded position cannot be kept: %s", error.c_str());
        saveFailing_ = true;
    }
}

}  // namespace serving::sparkplug
