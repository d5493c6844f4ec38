/*
 * Runs a pool of threads in which one at a time leads, waiting in epoll on the bus descriptors and
 * the wake eventfd and then calling run_bus_, while the others take lanes from ready_ and run each
 * lane's jobs in order. All shared state (ready_, claimed_, led_, leader_, stopping_ and every
 * Lane's fields) is guarded by mu_. cv_ wakes threads for a ready lane, a free lead or stopping,
 * and idle_cv_ tells close() and stop() that a lane went idle. A post() from the leader's own bus
 * callback parks the lane in claimed_, which makes lead() return so the leader can run that lane
 * after handing the lead on.
 */
#include "crew.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "log.hpp"

namespace agentcore {

namespace {
// Bits of the client's poll-callback flags; the remove bit wins over the others.
constexpr int kWatchRead = 1, kWatchWrite = 2, kWatchRemove = 8;
constexpr int kIdleWaitMs = 1000; // the leader's longest wait when the client names none
} // namespace

Crew::Crew(std::function<int(int *)> run_bus) : run_bus_(std::move(run_bus)) {
    // A failure leaves the descriptor negative, and start() then refuses, so no thread ever waits
    // on a missing epoll set.
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The eventfd is watched for reading so that stop() writing to it ends the leader's
    // epoll_wait.
    if (epoll_fd_ >= 0 && wake_fd_ >= 0)
        watch(wake_fd_, kWatchRead);
}

Crew::~Crew() {
    // Threads are joined before the descriptors close, since the leader may still be inside
    // epoll_wait.
    stop();
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
    if (epoll_fd_ >= 0)
        ::close(epoll_fd_);
}

int Crew::watch(int fd, int flags) {
    if (flags & kWatchRemove)
        return epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) == 0 || errno == ENOENT || errno == EBADF ? 0 : -1;
    epoll_event ev{};
    // Level-triggered: flags 3 gives EPOLLIN|EPOLLOUT, and flags 0 keeps the descriptor registered
    // with no events.
    ev.events = ((flags & kWatchRead) ? EPOLLIN : 0u) | ((flags & kWatchWrite) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    // MOD first, with ADD as the fallback, lets one call both register a new descriptor and change
    // an existing one.
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0)
        return 0;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : -1;
}

// Caller holds mu_; when no thread can be made, the crew carries on with fewer threads.
bool Crew::spawn_locked() {
    try {
        threads_.emplace_back([this] { thread_main(); });
        return true;
    } catch (const std::system_error &e) {
        UA_LOG(kError, "no thread for the library: %s", e.what());
        return false;
    }
}

bool Crew::start() {
    if (epoll_fd_ < 0 || wake_fd_ < 0)
        return false;
    std::lock_guard lk(mu_);
    if (started_)
        return true;
    // Cleared here so that a crew stopped earlier can be started again.
    stopping_ = bus_ended_ = led_ = false;
    // lanes_ + 1 threads: with 2 lanes that is 3, one spare to lead; spawning stops at the first
    // failure.
    for (size_t i = 0; i <= lanes_; ++i)
        if (!spawn_locked())
            break;
    started_ = !threads_.empty();
    return started_;
}

std::shared_ptr<Crew::Lane> Crew::add_lane() {
    auto lane = std::make_shared<Lane>();
    std::lock_guard lk(mu_);
    ++lanes_;
    // Before start(), the lane is only counted, and start() spawns its thread.
    if (started_ && !stopping_)
        spawn_locked();
    return lane;
}

bool Crew::post(const std::shared_ptr<Lane> &lane, std::function<void()> job, bool force) {
    std::unique_lock lk(mu_);
    // force lifts only the kMaxQueued limit; a closed lane or a stopping crew always refuses.
    if (lane->closed || stopping_ || (!force && lane->jobs.size() >= kMaxQueued))
        return false;
    lane->jobs.push_back(std::move(job));
    // An active lane's runner picks the job up in run_lane's loop, so nobody needs waking.
    if (lane->active)
        return true;
    lane->active = true;
    if (led_ && leader_ == std::this_thread::get_id()) {
        claimed_.push_back(lane); // a bus callback: the leader runs the lane itself once its run returns
        return true;
    }
    ready_.push_back(lane);
    lk.unlock();
    // Notifying after unlocking keeps the woken thread from blocking at once on mu_.
    cv_.notify_one();
    return true;
}

void Crew::close(const std::shared_ptr<Lane> &lane) {
    std::unique_lock lk(mu_);
    if (!lane->closed) {
        lane->closed = true;
        // lanes_ drops only once per lane, so closing again changes nothing; threads_ keeps its
        // size.
        --lanes_;
    }
    auto jobs = std::move(lane->jobs); // destroyed outside the lock
    lane->jobs.clear();
    if (lane->runner == std::this_thread::get_id())
        return; // closed from one of its own jobs: the lane ends when that job returns
    // A lane still in ready_ has no thread yet, so removing it makes it idle at once; a claimed or
    // running lane is waited for below.
    auto waiting = std::find(ready_.begin(), ready_.end(), lane);
    if (waiting != ready_.end()) {
        ready_.erase(waiting);
        lane->active = false;
    }
    idle_cv_.wait(lk, [&] { return !lane->active; });
    lk.unlock();
}

void Crew::stop() {
    {
        std::lock_guard lk(mu_);
        if (!started_)
            return;
        stopping_ = true;
    }
    cv_.notify_all();
    uint64_t one = 1;
    ssize_t r = write(wake_fd_, &one, sizeof one);
    (void)r; // a full counter already wakes the leader
    // stop() running on a crew thread (from a job) cannot join itself, so that thread is detached.
    for (auto &t : threads_) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    std::lock_guard lk(mu_);
    threads_.clear();
    // Queued lanes are marked idle so that a close() waiting on idle_cv_ returns.
    for (auto &lane : ready_)
        lane->active = false;
    for (auto &lane : claimed_)
        lane->active = false;
    ready_.clear();
    claimed_.clear();
    uint64_t drained;
    // Draining zeroes the counter so that a later start() does not see a stale wake.
    r = read(wake_fd_, &drained, sizeof drained);
    started_ = false;
    idle_cv_.notify_all();
}

void Crew::thread_main() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [this] { return stopping_ || !led_ || !ready_.empty(); });
        if (stopping_)
            return;
        if (!led_) {
            // The bus first: nobody else watches it.
            led_ = true;
            leader_ = std::this_thread::get_id();
            if (!ready_.empty())
                cv_.notify_one(); // the lanes waiting go to another thread
            lk.unlock();
            lead();
            lk.lock();
            led_ = false;
            leader_ = std::thread::id();
            if (claimed_.empty())
                continue; // stopping
            auto mine = claimed_.front();
            // The other claimed lanes queue in claim order for the next threads.
            ready_.insert(ready_.end(), claimed_.begin() + 1, claimed_.end());
            claimed_.clear();
            cv_.notify_one(); // a waiting thread takes the lead (and passes on the other lanes)
            run_lane(lk, mine);
            continue;
        }
        auto lane = ready_.front();
        ready_.pop_front();
        // One notify per taken lane passes the wake along while lanes remain.
        if (!ready_.empty())
            cv_.notify_one();
        run_lane(lk, lane);
    }
}

void Crew::lead() {
    epoll_event evs[8];
    int wish = 0;
    for (;;) {
        bool ended;
        {
            std::lock_guard lk(mu_);
            if (stopping_)
                return;
            ended = bus_ended_;
        }
        // After the client ends, only stop's wake matters (-1); a negative wish waits 1000 ms; the
        // first pass, with wish 0, returns at once so the client runs immediately.
        int n = epoll_wait(epoll_fd_, evs, 8, ended ? -1 : wish < 0 ? kIdleWaitMs : wish);
        for (int i = 0; i < n; ++i) {
            if (evs[i].data.fd == wake_fd_) {
                uint64_t drained;
                ssize_t r = read(wake_fd_, &drained, sizeof drained);
                (void)r;
            }
        }
        if (ended)
            continue;
        // The client tries its descriptors on every run: readiness only has to wake the leader.
        wish = -1;
        // Called without mu_, so that bus callbacks can post().
        int rc = run_bus_(&wish);
        std::lock_guard lk(mu_);
        if (rc != 0)
            bus_ended_ = true;
        // A callback claimed a lane: returning lets thread_main hand the lead on and run it.
        if (!claimed_.empty() || stopping_)
            return;
    }
}

void Crew::run_lane(std::unique_lock<std::mutex> &lk, const std::shared_ptr<Lane> &lane) {
    // Recorded so that close() from within a job does not wait on its own lane.
    lane->runner = std::this_thread::get_id();
    while (!lane->jobs.empty()) {
        auto job = std::move(lane->jobs.front());
        lane->jobs.pop_front();
        lk.unlock();
        job();
        job = nullptr; // what it holds goes before the lock is taken again
        lk.lock();
    }
    // Cleared under the lock once the queue is empty, so a later post() queues the lane again.
    lane->active = false;
    lane->runner = std::thread::id();
    idle_cv_.notify_all();
}

} // namespace agentcore
