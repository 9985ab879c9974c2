#include "serving/opcua/ua_history_pool.h"

#include <algorithm>

namespace serving::opcua {

HistoryPool::HistoryPool(history::Reader& reader, std::uint32_t maxValues, std::size_t threads,
                         std::size_t maxWaiting, std::function<void()> wake)
    : wake_(std::move(wake)), maxWaiting_(maxWaiting) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        readings_.push_back(std::make_unique<HistoryReading>(reader, maxValues));
        readings_.back()->setStopping(&stopping_);
    }
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, r = readings_[i].get()] { run(*r); });
    }
}

HistoryPool::~HistoryPool() {
    stop();
    for (std::thread& t : threads_) {
        t.join();
    }
}

void HistoryPool::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    changed_.notify_all();
}

bool HistoryPool::submit(std::unique_ptr<HistoryWork>& work) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (waiting_.size() >= maxWaiting_) {
            return false;
        }
        waiting_.push_back(std::move(work));
    }
    changed_.notify_all();
    return true;
}

bool HistoryPool::full() {
    std::lock_guard<std::mutex> guard(mutex_);
    return waiting_.size() >= maxWaiting_;
}

std::vector<std::unique_ptr<HistoryWork>> HistoryPool::finished() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::unique_ptr<HistoryWork>> out;
    out.swap(finished_);
    return out;
}

void HistoryPool::awaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.empty() && running_ == 0; });
}

void HistoryPool::run(HistoryReading& reading) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) {
            return;
        }
        std::unique_ptr<HistoryWork> work = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
        lock.unlock();
        work->run(reading, stopping_);
        lock.lock();
        --running_;
        finished_.push_back(std::move(work));
        changed_.notify_all();
        if (wake_) {
            lock.unlock();
            wake_();
            lock.lock();
        }
    }
}

}  // namespace serving::opcua
