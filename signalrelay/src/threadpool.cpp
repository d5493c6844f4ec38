// Job queue and worker pool: a binary semaphore signals waiting jobs; the pool mutex guards the queue.
#include "threadpool.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#define POOL_ERR(fmt, ...) fprintf(stderr, "%s:%d: " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

// How long a worker woken for an expected job waits for it awake before it sleeps again.
constexpr auto kExpectSpin = std::chrono::microseconds(200);

struct job_sem {
    std::mutex mutex;
    std::condition_variable cond;
    int value = 0;
    bool stopping = false;  // set once the pool stops: every wait returns
    int sleepers = 0;       // workers asleep on cond
    bool expected = false;  // a job is on its way: a sleeping worker wakes to wait for it awake
    int expecter_cpu = -1;  // the CPU the announcing thread ran on (-1: unknown)
    std::atomic<bool> posted{false};  // value == 1, read without the mutex while a worker spins
};

void job_sem_init(job_sem *s) {
    s->value = 0;
    s->posted = false;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Pauses between two yields of a waiting worker: a few microseconds.
constexpr unsigned kPausesPerYield = 64;

// Wakes every waiting worker, now and later.
void job_sem_stop(job_sem *s) {
    std::lock_guard lk(s->mutex);
    s->stopping = true;
    s->cond.notify_all();
}

// The waiter is woken after the unlock, so that it does not wake only to wait for the mutex.
void job_sem_post(job_sem *s) {
    {
        std::lock_guard lk(s->mutex);
        s->value = 1;
        s->posted.store(true, std::memory_order_release);
    }
    s->cond.notify_one();
}

// Wakes one sleeping worker ahead of a post that is coming (nothing when none sleeps or a post is
// already there): its wake-up then runs alongside the caller's preparation of the job.
void job_sem_expect(job_sem *s) {
    {
        std::lock_guard lk(s->mutex);
        if (s->sleepers == 0 || s->value == 1 || s->expected || s->stopping)
            return;
        s->expected = true;
        s->expecter_cpu = sched_getcpu();
    }
    s->cond.notify_one();
}

// A worker woken by job_sem_expect waits for the post awake, at most kExpectSpin, then sleeps again.
void job_sem_wait(job_sem *s) {
    std::unique_lock lk(s->mutex);
    while (s->value != 1 && !s->stopping) {
        if (s->expected) {
            s->expected = false;
            int expecter_cpu = s->expecter_cpu;
            lk.unlock();
            // The scheduler may have put the woken worker on the CPU of the thread that is preparing
            // the job: a pure spin would then keep that thread from running until the spin ran out.
            // There the worker yields every few microseconds, so that the other thread runs and posts;
            // elsewhere it does not (a yield would hand its CPU to whatever else is runnable there).
            auto until = std::chrono::steady_clock::now() + kExpectSpin;
            for (unsigned n = 1; !s->posted.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until; ++n) {
                if (n % kPausesPerYield == 0 && (expecter_cpu < 0 || sched_getcpu() == expecter_cpu))
                    std::this_thread::yield();
                else
                    cpu_relax();
            }
            lk.lock();
            continue;
        }
        ++s->sleepers;
        s->cond.wait(lk);
        --s->sleepers;
    }
    s->value = 0;
    s->expected = false;  // a wake-up that announced this post needs no spin later
    s->posted.store(false, std::memory_order_relaxed);
}

struct job {
    void (*function)(void *);
    void *argument;
    job *next;
};

struct jobqueue {
    job *front = nullptr;
    job *rear = nullptr;
    job_sem *signal = nullptr;
};

struct worker {
    int index = 0;
    std::thread thread;
};

}  // namespace

struct threadpool {
    int count = 0;
    std::vector<worker> workers;
    jobqueue *queue = nullptr;
    std::mutex pool_mutex;
    std::atomic<int> keep_running{0};
};

namespace {

jobqueue *jobqueue_init() {
    auto *q = new (std::nothrow) jobqueue;
    if (!q) {
        POOL_ERR("Can't Allocate memory\n");
        return nullptr;
    }
    q->signal = new (std::nothrow) job_sem;
    if (!q->signal) {
        POOL_ERR("queue semaphore failed to assign memory\n");
        delete q;
        return nullptr;
    }
    job_sem_init(q->signal);
    return q;
}

// Queues j unless the pool is stopping; false when refused (j stays the caller's). The check is made
// under the pool mutex, which the stop also takes, so no job slips in behind the stop's flush.
bool job_push(threadpool *pool, job *j) {
    if (!j) {
        POOL_ERR("Invalid Job assigned\n");
        return false;
    }
    std::lock_guard lk(pool->pool_mutex);
    if (pool->keep_running.load() != 1)
        return false;
    j->next = nullptr;
    if (pool->queue->rear)
        pool->queue->rear->next = j;
    else
        pool->queue->front = j;
    pool->queue->rear = j;
    job_sem_post(pool->queue->signal);
    return true;
}

job *job_pull(threadpool *pool) {
    std::lock_guard lk(pool->pool_mutex);
    job *j = pool->queue->front;
    if (!j) {
        if (pool->keep_running.load())
            POOL_ERR("No Job found\n");
        return nullptr;
    }
    pool->queue->front = j->next;
    if (!pool->queue->front)
        pool->queue->rear = nullptr;
    else
        job_sem_post(pool->queue->signal);  // more waiting: wake the next worker too
    return j;
}

void job_flush(threadpool *pool) {
    std::lock_guard lk(pool->pool_mutex);
    if (!pool->queue->front)
        return;
    while (job *j = pool->queue->front) {
        pool->queue->front = j->next;
        delete j;
    }
    pool->queue->rear = nullptr;
}

void threadpool_worker(threadpool *pool) {
    while (pool->keep_running.load()) {
        job_sem_wait(pool->queue->signal);
        if (!pool->keep_running.load())
            break;
        job *j = job_pull(pool);
        if (j) {
            j->function(j->argument);
            delete j;
        }
    }
}

int thread_init(threadpool *pool, int index) {
    pool->workers[index].index = index;
    try {
        pool->workers[index].thread = std::thread(threadpool_worker, pool);
    } catch (...) {
        fprintf(stderr, "%s:%d Can't create thread\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

void free_pool(threadpool *pool) {
    if (pool->queue) {
        delete pool->queue->signal;
        delete pool->queue;
    }
    delete pool;
}

}  // namespace

int threadpool_init(threadpool **out, int count) {
    if (!out)
        return -1;
    if (count < 0)
        count = 1;
    auto *pool = new (std::nothrow) threadpool;
    if (!pool) {
        POOL_ERR("Can't Allocate memory\n");
        return -1;
    }
    try {
        pool->workers.resize(count);
    } catch (...) {
        POOL_ERR("Can't Allocate memory to thred\n");
        delete pool;
        return -1;
    }
    pool->queue = jobqueue_init();
    if (!pool->queue) {
        POOL_ERR("Job queue Initialization failed\n");
        delete pool;
        return -1;
    }
    pool->count = count;
    pool->keep_running = 1;
    for (int i = 0; i < count; ++i) {
        if (thread_init(pool, i) != 0) {
            POOL_ERR("can't create thread at %d index\n", i);
            pool->count = i;
            threadpool_deinit(pool);
            return -1;
        }
        POOL_ERR("created thread at %d index\n", i);
    }
    *out = pool;
    return 0;
}

int threadpool_add_job(threadpool *pool, void (*function)(void *), void *argument) {
    if (!pool || !function)
        return -1;
    if (pool->keep_running.load() != 1) {
        printf("can not add to pool as pool got request to de initialize\n");
        fflush(stdout);
        return -1;
    }
    auto *j = new (std::nothrow) job{function, argument, nullptr};
    if (!j)
        return -1;
    if (!job_push(pool, j)) {
        delete j;
        printf("can not add to pool as pool got request to de initialize\n");
        fflush(stdout);
        return -1;
    }
    return 0;
}

void threadpool_expect_job(threadpool *pool) {
    if (pool && pool->keep_running.load() == 1)
        job_sem_expect(pool->queue->signal);
}

void threadpool_stop(threadpool *pool) {
    if (!pool)
        return;
    {
        std::lock_guard lk(pool->pool_mutex);  // a job_push under way completes first, then the flush drops it
        pool->keep_running = 0;
    }
    job_flush(pool);
    job_sem_stop(pool->queue->signal);
    for (int i = 0; i < pool->count; ++i)
        if (pool->workers[i].thread.joinable())
            pool->workers[i].thread.join();
}

void threadpool_deinit(threadpool *pool) {
    if (!pool)
        return;
    threadpool_stop(pool);
    free_pool(pool);
}
