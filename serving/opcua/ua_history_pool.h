// The threads that run HistoryRead off the endpoint's network thread, so that a heavy read never
// keeps the endpoint from serving other sessions. Each thread has its own HistoryReading over the
// shared reader; prepared requests are taken in arrival order, and their finished answers wait
// for the network thread, which sends them. Owned by the service side; submit(), finished(),
// awaitIdle() and the destructor are called from the network thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "serving/opcua/ua_history.h"

namespace serving::opcua {

// One request's work; run() is called once, on a pool thread, and `stopping` turns true when
// the endpoint stops (the work then ends at its next check).
class HistoryWork {
  public:
    virtual ~HistoryWork() = default;
    virtual void run(HistoryReading& reading, const std::atomic<bool>& stopping) = 0;
};

class HistoryPool {
  public:
    // `wake` is called from a pool thread when an answer is ready.
    HistoryPool(history::Reader& reader, std::uint32_t maxValues, std::size_t threads,
                std::size_t maxWaiting, std::function<void()> wake);
    // Stops: the work under way ends at its next check, the work still waiting is dropped.
    ~HistoryPool();
    HistoryPool(const HistoryPool&) = delete;
    HistoryPool& operator=(const HistoryPool&) = delete;

    // Queues work; false (and the work is given back untouched) when maxWaiting already wait.
    bool submit(std::unique_ptr<HistoryWork>& work);
    // Whether submit() would refuse now (it cannot become full meanwhile but by submit()).
    bool full();
    // The work finished since the last call, in the order it finished.
    std::vector<std::unique_ptr<HistoryWork>> finished();
    // Waits until every submitted work has finished (tests and fuzzers, which run the endpoint
    // without a network thread).
    void awaitIdle();
    // Tells the reads under way to end at their next step and drops the waiting ones, without
    // waiting for the threads: the endpoint stops its reads before it closes their connections.
    void stop();

  private:
    void run(HistoryReading& reading);

    std::function<void()> wake_;
    const std::size_t maxWaiting_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<HistoryWork>> waiting_;
    std::vector<std::unique_ptr<HistoryWork>> finished_;
    std::size_t running_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<HistoryReading>> readings_;
    std::vector<std::thread> threads_;  // last: they start when everything they use is there
};

}  // namespace serving::opcua
