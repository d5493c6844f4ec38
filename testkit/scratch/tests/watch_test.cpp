// A scratch directory goes however its owner ends: killed at once (as a time limit kills a test's whole
// process tree), ended by a signal, or exiting without a word; one its owner took care of stays alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "scratch_watch.h"

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits until path is gone (the bound only ends a hung watcher).
bool gone(const std::string &path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (exists(path) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !exists(path);
}

TEST(ScratchWatch, TheDirectoryGoesHoweverItsOwnerEnds) {
    struct Case {
        const char *how;
        bool remove_and_release;  // the owner takes care of it
        bool keep_and_release;    // the owner keeps it
        int end;                  // 0: _exit, else the signal that ends it
        bool left;                // whether the directory is there afterwards
    } cases[] = {
        {"killed at once", false, false, SIGKILL, false},
        {"ended by SIGTERM", false, false, SIGTERM, false},
        {"aborted", false, false, SIGABRT, false},
        {"exited without a word", false, false, 0, false},
        {"removed it and let the watcher go", true, false, SIGKILL, false},
        {"kept it and let the watcher go", false, true, SIGKILL, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        char tmpl[] = "/tmp/scratch-watch-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t owner = fork();
        ASSERT_GE(owner, 0);
        if (owner == 0) {
            // A process group of its own, as a test under CTest; files below the directory as a test makes.
            setpgid(0, 0);
            const int watch = scratch::watch(dir);
            std::ofstream(dir + "/file") << "made by the owner";
            mkdir((dir + "/below").c_str(), 0700);
            if (c.remove_and_release) {
                std::string cmd = "rm -rf " + dir;
                if (system(cmd.c_str()) != 0)
                    _exit(3);
                scratch::release(watch);
            }
            if (c.keep_and_release)
                scratch::release(watch);
            const char ok = watch >= 0 ? 'w' : 'x';
            if (write(ready[1], &ok, 1) != 1)
                _exit(2);
            if (c.end)
                raise(c.end);
            _exit(0);
        }
        close(ready[1]);
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        EXPECT_EQ(ok, 'w') << "no watcher started";
        if (c.end == SIGKILL)
            kill(-owner, SIGKILL);  // the owner's whole group: the watcher is not in it
        int status = 0;
        ASSERT_EQ(waitpid(owner, &status, 0), owner);
        if (c.left) {
            // Nothing is waiting any more that could remove it; it stays.
            EXPECT_TRUE(exists(dir + "/file"));
            EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
        } else {
            EXPECT_TRUE(gone(dir));
        }
    }
}

}  // namespace
