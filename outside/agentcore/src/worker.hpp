// One serial worker thread with a bounded queue of jobs: each registered type has one, so that the
// version routines of a type run one at a time, in arrival order, and never on the bus thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace agentcore {

class Worker {
  public:
    // Most jobs waiting at once; beyond it post() refuses unless forced.
    static constexpr size_t kMaxQueued = 64;

    Worker();
    ~Worker(); // stop()
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Queues a job; false when the queue is full (and not forced) or the worker is stopping.
    [[nodiscard]] bool post(std::function<void()> job, bool force = false);
    // Lets the running job end, drops the waiting ones and joins the thread. Idempotent.
    void stop();

  private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace agentcore
