// The library's threads. One of them at a time leads: it waits on the bus client's descriptors and runs
// the client (every bus callback runs on the leader). Jobs are queued on lanes, one lane per registered
// type: a lane's jobs run one at a time and in arrival order, on whichever crew thread takes the lane;
// different lanes run in parallel. When the leader queues the first job of an idle lane (the command of
// a bus message), it hands the lead to a waiting thread and runs the lane itself once the client's run
// returns: the job starts without first waking another thread, and the waiting thread takes over the bus
// meanwhile. With one thread per lane plus one, a thread is always free to lead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace agentcore {

class Crew {
  public:
    // Most jobs waiting on one lane; beyond it post() refuses unless forced.
    static constexpr size_t kMaxQueued = 64;

    class Lane {
        friend class Crew;
        std::deque<std::function<void()>> jobs;
        bool active = false; // a crew thread runs the lane, or it waits for one
        bool closed = false;
        std::thread::id runner; // the thread running its jobs, while one does
    };

    // `run_bus` runs the bus client once (qm7bus_run_client) and sets how long the leader may wait for
    // its descriptors (negative: as long as it likes); non-zero once the client has ended.
    explicit Crew(std::function<int(int *wish_ms)> run_bus);
    ~Crew(); // stop()
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;

    // Watches a descriptor of the bus client (the client's poll callback: flags 1 read, 2 write, 8 remove).
    int watch(int fd, int flags);
    // Starts one thread per lane plus the leader; false when no thread could be made.
    bool start();
    // A new lane, with a thread of its own added to the crew.
    std::shared_ptr<Lane> add_lane();
    // Queues a job; false when the lane is closed or full (and not forced).
    [[nodiscard]] bool post(const std::shared_ptr<Lane> &lane, std::function<void()> job, bool force = false);
    // Drops the lane's waiting jobs and waits for its running one (unless called from it). Idempotent.
    void close(const std::shared_ptr<Lane> &lane);
    // Ends and joins every thread. Lanes should be closed first; their waiting jobs are dropped.
    void stop();

  private:
    void thread_main();
    void lead();
    void run_lane(std::unique_lock<std::mutex> &lk, const std::shared_ptr<Lane> &lane);
    bool spawn_locked();
    void wake_leader();

    std::function<int(int *)> run_bus_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;

    std::mutex mu_;
    std::condition_variable cv_;      // a lane ready, the lead free, stopping
    std::condition_variable idle_cv_; // a lane went idle
    std::list<std::thread> threads_;
    size_t lanes_ = 0;
    bool started_ = false;
    bool stopping_ = false;
    bool led_ = false;
    bool bus_ended_ = false;
    std::thread::id leader_;
    std::deque<std::shared_ptr<Lane>> ready_;   // lanes waiting for a thread
    std::vector<std::shared_ptr<Lane>> claimed_; // lanes the leader takes once its run returns
};

} // namespace agentcore
