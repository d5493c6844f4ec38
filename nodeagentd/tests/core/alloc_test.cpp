#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/alloc.h"
#include "support.h"

namespace {

TEST(Alloc, WrappersAcceptNullAndCopyExactly) {
    EXPECT_EQ(f_strdup(nullptr), nullptr);
    EXPECT_EQ(f_memdup(nullptr, 5), nullptr);
    EXPECT_EQ(f_strndup(nullptr, 3), nullptr);
    // f_strndup copies n bytes even past an earlier NUL, then terminates.
    char *s = f_strndup("ab\0cd", 4);
    EXPECT_EQ(memcmp(s, "ab\0c\0", 5), 0);
    free(s);
    char *p = static_cast<char *>(f_malloc(16));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(p[i], 0);
    // Size 0 gives realloc's own result and does not end the process.
    p = static_cast<char *>(f_realloc(p, 0));
    free(p);
    char *t = f_asprintf("%s-%d", "x", 7);
    EXPECT_STREQ(t, "x-7");
    free(t);
}

TEST(Alloc, NullAwareComparisons) {
    struct {
        const char *a, *b;
        int sign;
    } cases[] = {{nullptr, nullptr, 0}, {nullptr, "", -1}, {"", nullptr, 1}, {"a", "b", -1}, {"b", "a", 1}};
    for (auto &c : cases) {
        int r = z_strcmp(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    EXPECT_EQ(z_strcasecmp("ABC", "abc"), 0);
    EXPECT_EQ(z_strcasecmp(nullptr, "a"), -1);
    EXPECT_EQ(z_strdup(nullptr), nullptr);
}

// Lowers the address-space limit where the build allows it (not under AddressSanitizer, whose
// shadow memory needs more), so the child's allocation fails the way it would on the unit.
void lower_memory_limit() {
#if !defined(__SANITIZE_ADDRESS__)
    struct rlimit lim = {256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &lim);
#endif
}

TEST(AllocDeathTest, OutOfMemoryEndsWithStatus15) {
    const size_t huge = size_t{1} << 40;
    EXPECT_EXIT((lower_memory_limit(), f_malloc(huge)), testing::ExitedWithCode(15),
                "(^|\n)out of memory, mallocing 1099511627776 more!\n$");
    EXPECT_EXIT((lower_memory_limit(), f_malloc_dirty(huge)), testing::ExitedWithCode(15),
                "out of memory, mallocing 1099511627776 more!");
    EXPECT_EXIT((lower_memory_limit(), f_realloc(nullptr, huge)), testing::ExitedWithCode(15),
                "(^|\n)out of memory, reallocing to 1099511627776!\n$");
}

TEST(AllocDeathTest, FatalExitAbortsWithDebug) {
    EXPECT_EXIT(rats(9, "bye\n"), testing::ExitedWithCode(9), "^bye\n$");
    EXPECT_EXIT((debug = 1, rats(9, "bye\n")), testing::KilledBySignal(SIGABRT), "bye");
    EXPECT_EXIT((debug = 1, no_abort_exit = 1, rats(9, "bye\n")), testing::ExitedWithCode(9), "bye");
}

TEST(AllocDeathTest, DescriptorExhaustionEndsWithStatus12) {
    auto exhaust = [] {
        struct rlimit lim = {16, 64};
        setrlimit(RLIMIT_NOFILE, &lim);
        atexit(testsupport::restore_descriptor_limit);
        for (;;)
            f_open("/dev/null", O_RDONLY);
    };
    EXPECT_EXIT(exhaust(), testing::ExitedWithCode(12),
                "^Ran out of per-process file descriptors limit while opening /dev/null. Possible FD leak, current "
                "soft/hard limits are 16/64\n$");
    // Other failures come back as -1 with errno.
    errno = 0;
    EXPECT_EQ(f_open("/nonexistent/x", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
