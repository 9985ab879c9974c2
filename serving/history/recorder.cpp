#include "serving/history/recorder.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/log/log.h"
#include "serving/product/item_tree.h"

namespace serving::history {
namespace {

constexpr auto kTakeEvery = std::chrono::milliseconds(100);
constexpr auto kFlushEvery = std::chrono::milliseconds(1000);
// Entries are large (a text's room in each): a batch of a few thousand keeps the recorder's own
// copy small, and the next is taken at once while there are more.
constexpr std::size_t kTakeAtOnce = 2048;

RawSample rawOf(const opckit::JournalEntry& entry) {
    RawSample raw;
    raw.time = entry.time;
    raw.sequence = entry.sequence;
    raw.quality = entry.quality;
    raw.vt = entry.vt;
    if (entry.vt == VT_R4) {
        std::uint32_t b;
        std::memcpy(&b, &entry.number.r4, sizeof b);
        raw.bits = b;
    } else {
        raw.bits = entry.number.ui8;
    }
    if (entry.vt == VT_BSTR) {
        raw.text = std::u16string_view(entry.text, entry.textLength);
    }
    return raw;
}

// The diagnostics leaves of the history, in its branch of the diagnostics folder.
constexpr const char16_t* kCountLeaves[] = {
    u"Diagnostics.History.recorded", u"Diagnostics.History.dropped",
    u"Diagnostics.History.write_failures", u"Diagnostics.History.file_bytes"};
static_assert(std::u16string_view(kCountLeaves[0]).substr(0, product::kHistoryBranch.size()) ==
              product::kHistoryBranch);

}  // namespace

Recorder::Recorder(opckit::AddressSpace& items, std::unique_ptr<Store> store,
                   opckit::AddressSpace* diagnostics)
    : store_(std::move(store)), diagnostics_(diagnostics) {
    cursor_ = items.keepJournal().open();
    if (diagnostics_ != nullptr) {
        try {
            opckit::AddressSpace::Access space = diagnostics_->access();
            for (std::u16string_view branch :
                 {product::kDiagnosticsFolder, product::kHistoryBranch}) {
                if (!space.isExistBranch(branch)) {
                    space.addBranch(branch);
                }
            }
            for (const char16_t* path : kCountLeaves) {
                if (!space.isExistLeaf(path)) {
                    space.addLeaf(path);
                }
            }
        } catch (const opckit::Exception&) {
            diagnostics_ = nullptr;  // a space not usable yet: the counts are not published
        }
    }
    thread_ = std::thread([this] { run(); });
}

Recorder::~Recorder() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Recorder::sync() {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::uint64_t ticket = ++syncAsked_;
    wake_.notify_all();
    synced_.wait(guard, [&] { return syncDone_ >= ticket || stopping_; });
}

void Recorder::run() {
    auto lastFlush = std::chrono::steady_clock::now();
    for (;;) {
        std::uint64_t asked;
        bool stopping;
        {
            std::unique_lock<std::mutex> guard(mutex_);
            wake_.wait_for(guard, kTakeEvery, [&] { return stopping_ || syncAsked_ > syncDone_; });
            asked = syncAsked_;
            stopping = stopping_;
        }
        while (drain()) {
        }
        const auto now = std::chrono::steady_clock::now();
        if (stopping || asked > syncDone_ || now - lastFlush >= kFlushEvery) {
            store_->flush(stopping);
            publishCounts();
            lastFlush = now;
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            syncDone_ = asked;
        }
        synced_.notify_all();
        if (stopping) {
            return;
        }
    }
}

bool Recorder::drain() {
    batch_.clear();
    const std::uint64_t lost = cursor_->take(batch_, kTakeAtOnce);
    if (lost > 0) {
        store_->countDropped(lost);
        droppedInEpisode_ += lost;
        if (!dropping_) {
            tlog::warning(
                "History: the recorder fell behind; the oldest writes not yet recorded "
                "are dropped");
            dropping_ = true;
        }
    } else if (dropping_ && !batch_.empty()) {
        tlog::info("History: the recorder caught up, after dropping %llu writes",
                   static_cast<unsigned long long>(droppedInEpisode_));
        dropping_ = false;
        droppedInEpisode_ = 0;
    }
    if (batch_.empty()) {
        std::unique_lock<std::mutex> lock = store_->lock();
        store_->takenLocked(cursor_->position());
        return false;
    }
    // Each entry's leaf is looked up once; the map's elements stay where they are.
    states_.clear();
    for (const opckit::JournalEntry& entry : batch_) {
        LeafState& state = leaves_[entry.leaf];
        if (state.stored == nullptr) {
            state.stored = &store_->leaf(entry.leaf->getID());
            state.everyWrite = entry.leaf->getName() == product::kValueLeaf;
        }
        states_.push_back(&state);
    }
    std::unique_lock<std::mutex> lock = store_->lock();
    for (std::size_t i = 0; i < batch_.size(); ++i) {
        record(batch_[i], *states_[i]);
    }
    store_->takenLocked(cursor_->position());
    return batch_.size() == kTakeAtOnce;
}

void Recorder::record(const opckit::JournalEntry& entry, LeafState& state) {
    const RawSample raw = rawOf(entry);
    const bool same = state.seen && state.quality == raw.quality && state.vt == raw.vt &&
                      state.bits == raw.bits && state.text == raw.text;
    if (same && !state.everyWrite && entry.kind == opckit::JournalEntry::kValue) {
        return;  // rewritten with the value and quality it had
    }
    store_->appendLocked(*state.stored, raw);
    state.seen = true;
    state.quality = raw.quality;
    state.vt = raw.vt;
    state.bits = raw.bits;
    if (raw.vt == VT_BSTR) {
        state.text.assign(raw.text);
    } else {
        state.text.clear();
    }
}

void Recorder::publishCounts() {
    if (diagnostics_ == nullptr) {
        return;
    }
    const StoreCounts counts = store_->counts();
    const std::uint64_t values[] = {counts.recorded, counts.dropped, counts.writeFailures,
                                    counts.fileBytes};
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    win::OwnedVariant fresh[4];
    for (int i = 0; i < 4; ++i) {
        fresh[i] = win::OwnedVariant::count(values[i]);
    }
    opckit::AddressSpace::Access space = diagnostics_->access();
    for (int i = 0; i < 4; ++i) {
        if (opckit::Tag* leaf = space.findLeaf(kCountLeaves[i])) {
            space.exchangeValue(*leaf, fresh[i], opckit::kQualityGood, now);
        }
    }
}

}  // namespace serving::history
