#include "worker.hpp"

namespace agentcore {

Worker::Worker() : thread_([this] { run(); }) {}

Worker::~Worker() { stop(); }

bool Worker::post(std::function<void()> job, bool force) {
    {
        std::lock_guard lk(mu_);
        if (stopping_ || (!force && jobs_.size() >= kMaxQueued))
            return false;
        jobs_.push_back(std::move(job));
    }
    // Woken after the lock is let go: woken under it, the thread would at once wait for the lock again
    // (two wake-ups instead of one). The worker lives until stop() joins it, after the last post.
    cv_.notify_one();
    return true;
}

void Worker::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        jobs_.clear();
        cv_.notify_one();
    }
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // stopped from one of its own jobs: it ends when that job returns
    else
        thread_.join();
}

void Worker::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_)
            return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job();
        lk.lock();
    }
}

} // namespace agentcore
