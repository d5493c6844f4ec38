// Diagnostic timer service: timerfd descriptors in one epoll set, served by one thread; the timer
// copies live in a uthash table keyed by descriptor.
#include "diag_timer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <uthash.h>

namespace {

struct timer_entry {
    diag_timer t;
    UT_hash_handle hh;
};

}  // namespace

struct diag_timer_ctx {
    std::atomic<int> run;
    pthread_t thread;
    int epfd;
    int max_fd;
    timer_entry *table;
    pthread_mutex_t lock;
    // The descriptor whose callback runs on the timer thread now (-1 none), and the condition that
    // diag_timer_delete waits on until it has returned.
    int running_fd;
    pthread_cond_t done;
    // Written by diag_timer_deinit so that the thread leaves its wait at once.
    int wake_fd;
};

namespace {

void drain(int fd) {
    char buf[128];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Removes the timer of descriptor fd under the lock: epoll set, descriptor, table entry. Waits for a
// running callback of that timer unless the caller is the timer thread itself. The wait lets the lock
// go, and meanwhile another delete or the thread's final sweep may free the entry: it is looked up
// again after every wake-up, and a timer that has gone is left alone.
void remove_locked(diag_timer_ctx *ctx, int fd) {
    while (ctx->running_fd == fd && !pthread_equal(pthread_self(), ctx->thread))
        pthread_cond_wait(&ctx->done, &ctx->lock);
    timer_entry *e = nullptr;
    HASH_FIND_INT(ctx->table, &fd, e);
    if (!e)
        return;
    FA_LOG(FA_LOG_DBG, "deleting timer \"%s\" fd=%d\n", e->t.name ? e->t.name : "", fd);
    epoll_ctl(ctx->epfd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    HASH_DEL(ctx->table, e);
    free(e);
    FA_LOG(FA_LOG_DBG, "Timer deleted Successfully\n");
}

void *timer_thread(void *arg) {
    auto *ctx = static_cast<diag_timer_ctx *>(arg);
    epoll_event events[128];
    while (ctx->run.load() == 1) {
        int n = epoll_wait(ctx->epfd, events, 128, 1000);
        if (n < 0) {
            if (errno != EINTR)
                FA_LOG(FA_LOG_ERR, "epoll_wait failed: %s\n", strerror(errno));
            continue;
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == ctx->wake_fd)
                continue;
            if (int rc = pthread_mutex_lock(&ctx->lock); rc != 0) {
                FA_LOG(FA_LOG_ERR, "Thread Lock failed: %s\n", strerror(rc));
                continue;
            }
            timer_entry *e = nullptr;
            HASH_FIND_INT(ctx->table, &fd, e);
            if (e)
                drain(fd);
            // The run flag is read under the lock: a callback marked running here is always unmarked
            // below, so a delete waiting for it is woken; once the service stops, none is marked.
            bool stopping = ctx->run.load() != 1;
            diag_timer call{};
            if (!stopping && e && e->t.callback && e->t.run_count != 0) {
                call = e->t;
                ctx->running_fd = fd;
            }
            pthread_mutex_unlock(&ctx->lock);
            if (stopping)
                break;
            if (!call.callback)
                continue;
            FA_LOG(FA_LOG_DBG, "process timer \"%s\"\n", call.name ? call.name : "");
            call.callback(call.arg);
            pthread_mutex_lock(&ctx->lock);
            // The entry cannot have gone: a delete waits for running_fd to change.
            HASH_FIND_INT(ctx->table, &fd, e);
            if (e && e->t.run_count > 0)
                --e->t.run_count;
            ctx->running_fd = -1;
            pthread_cond_broadcast(&ctx->done);
            pthread_mutex_unlock(&ctx->lock);
        }
    }
    pthread_mutex_lock(&ctx->lock);
    close(ctx->epfd);
    ctx->epfd = -1;
    timer_entry *e, *tmp;
    HASH_ITER(hh, ctx->table, e, tmp) {
        close(e->t.fd);
        HASH_DEL(ctx->table, e);
        free(e);
    }
    // Whoever still waits for a callback wakes, finds its timer gone and returns.
    ctx->running_fd = -1;
    pthread_cond_broadcast(&ctx->done);
    pthread_mutex_unlock(&ctx->lock);
    FA_LOG(FA_LOG_INFO, "thread terminated successfully\n");
    return nullptr;
}

}  // namespace

extern "C" diag_timer_ctx *diag_timer_init(int size_hint) {
    auto *ctx = static_cast<diag_timer_ctx *>(calloc(1, sizeof(diag_timer_ctx)));
    if (!ctx) {
        FA_LOG(FA_LOG_ERR, "Memory Allocation failed\n");
        return nullptr;
    }
    new (&ctx->run) std::atomic<int>(1);
    ctx->max_fd = -1;
    ctx->running_fd = -1;
    ctx->epfd = epoll_create(size_hint > 0 ? size_hint : 1);
    if (ctx->epfd < 0) {
        FA_LOG(FA_LOG_ERR, "epoll_create failed\n");
        free(ctx);
        return nullptr;
    }
    fcntl(ctx->epfd, F_SETFD, FD_CLOEXEC);
    ctx->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ctx->wake_fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = ctx->wake_fd;
        epoll_ctl(ctx->epfd, EPOLL_CTL_ADD, ctx->wake_fd, &ev);
    }
    // The mutex is ready before the first add can come, whichever thread runs first.
    if (pthread_mutex_init(&ctx->lock, nullptr) != 0 || pthread_cond_init(&ctx->done, nullptr) != 0) {
        FA_LOG(FA_LOG_ERR, "pthread_mutex_init error\n");
        if (ctx->wake_fd >= 0)
            close(ctx->wake_fd);
        close(ctx->epfd);
        free(ctx);
        return nullptr;
    }
    if (pthread_create(&ctx->thread, nullptr, timer_thread, ctx) != 0) {
        FA_LOG(FA_LOG_ERR, "Spawning of thread failed\n");
        pthread_cond_destroy(&ctx->done);
        pthread_mutex_destroy(&ctx->lock);
        if (ctx->wake_fd >= 0)
            close(ctx->wake_fd);
        close(ctx->epfd);
        free(ctx);
        return nullptr;
    }
    return ctx;
}

extern "C" int diag_timer_add(diag_timer_ctx *ctx, diag_timer *timer) {
    if (!ctx || !timer)
        return -1;
    timer->fd = -1;
    auto *e = static_cast<timer_entry *>(calloc(1, sizeof(timer_entry)));
    if (!e) {
        FA_LOG(FA_LOG_ERR, "Memory Allocation failed\n");
        return -1;
    }
    e->t = *timer;
    // A relative periodic timer: the monotonic clock, so that setting the wall clock moves nothing.
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) {
        FA_LOG(FA_LOG_ERR, "timer_create error Timerfd=%d\n", fd);
        free(e);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        FA_LOG(FA_LOG_ERR, "errors:SetNonBlock fcntl\n");
        FA_LOG(FA_LOG_ERR, "Setting non block failed\n");
        close(fd);
        free(e);
        return -1;
    }
    e->t.fd = fd;
    if (int rc = pthread_mutex_lock(&ctx->lock); rc != 0) {
        FA_LOG(FA_LOG_ERR, "Thread Lock failed: %s\n", strerror(rc));
        close(fd);
        free(e);
        return -1;
    }
    if (fd > ctx->max_fd)
        ctx->max_fd = fd;
    double period = timer->period > 0 && std::isfinite(timer->period) ? timer->period : 0;
    long sec = static_cast<long>(period);
    long nsec = static_cast<long>((period - static_cast<double>(sec)) * 1e9);
    FA_LOG(FA_LOG_INFO, "adding timer \"%s\" fd=%d period=%ld.%03ld Seconds\n", timer->name ? timer->name : "", fd,
           sec, nsec / 1000000);
    if (e->t.run_count != 0) {
        itimerspec its{};
        its.it_value.tv_sec = its.it_interval.tv_sec = sec;
        its.it_value.tv_nsec = its.it_interval.tv_nsec = nsec;
        if (timerfd_settime(fd, 0, &its, nullptr) != 0 || (sec == 0 && nsec == 0)) {
            // A zero period would disarm the descriptor: refused like a failed arming.
            FA_LOG(FA_LOG_ERR, "errors timerfd_settime\n");
            pthread_mutex_unlock(&ctx->lock);
            close(fd);
            free(e);
            return -1;
        }
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = fd;
    if (epoll_ctl(ctx->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        FA_LOG(FA_LOG_ERR, "errors epoll_ctl add_timer\n");
        pthread_mutex_unlock(&ctx->lock);
        close(fd);
        free(e);
        return -1;
    }
    HASH_ADD_INT(ctx->table, t.fd, e);
    FA_LOG(FA_LOG_DBG, "Timer added Successfully\n");
    timer->fd = fd;
    // The first run happens here, on the adding thread; counted like one on the timer thread.
    diag_timer call{};
    if (e->t.callback && e->t.run_count != 0) {
        call = e->t;
        if (e->t.run_count > 0)
            --e->t.run_count;
    }
    pthread_mutex_unlock(&ctx->lock);
    if (call.callback) {
        FA_LOG(FA_LOG_DBG, "process timer \"%s\"\n", call.name ? call.name : "");
        call.callback(call.arg);
    }
    return 0;
}

extern "C" void diag_timer_delete(diag_timer_ctx *ctx, int fd) {
    if (!ctx)
        return;
    FA_LOG(FA_LOG_DBG, "deleting timerfd=%d\n", fd);
    if (int rc = pthread_mutex_lock(&ctx->lock); rc != 0) {
        FA_LOG(FA_LOG_ERR, "Thread Lock failed: %s\n", strerror(rc));
        return;
    }
    timer_entry *e = nullptr;
    HASH_FIND_INT(ctx->table, &fd, e);
    if (e)
        remove_locked(ctx, fd);
    else
        FA_LOG(FA_LOG_DBG, "No timer found\n");
    pthread_mutex_unlock(&ctx->lock);
}

extern "C" void diag_timer_deinit(diag_timer_ctx *ctx) {
    if (!ctx) {
        FA_LOG(FA_LOG_ERR, "Timer not initialized\n");
        return;
    }
    ctx->run.store(0);
    pthread_mutex_lock(&ctx->lock);
    // One timer at a time from the head: a removal may wait and let the lock go, and the table may
    // change meanwhile, so no iterator is kept across it.
    while (ctx->table)
        remove_locked(ctx, ctx->table->t.fd);
    pthread_mutex_unlock(&ctx->lock);
    if (ctx->wake_fd >= 0) {
        uint64_t one = 1;
        if (write(ctx->wake_fd, &one, sizeof one) < 0) {
            // the thread still notices the run flag within a second
        }
    }
    pthread_join(ctx->thread, nullptr);
    if (ctx->wake_fd >= 0)
        close(ctx->wake_fd);
    pthread_cond_destroy(&ctx->done);
    pthread_mutex_destroy(&ctx->lock);
    FA_LOG(FA_LOG_ERR, "Timer de init success\n");
    free(ctx);
}
