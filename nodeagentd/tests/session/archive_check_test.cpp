// The daemon's archive check hands the archive to the update engine as a named version.
#include <gtest/gtest.h>

#include <string>

#include "support/fake_engine.h"
#include "runtime/runtime_fixture.hpp"
#include "runtime/session_port.h"

namespace {

TEST(ArchiveCheck, ArchiveCheckAsksTheEngineAboutANamedVersionOfTheTree) {
    rt::test_tree t;
    fake_engine_reset();
    std::string file;
    fake_engine::answer().verify_zip = [&file](download_binary *b) {
        file = b && b->file ? b->file : "";
        return 0;
    };
    EXPECT_EQ(verify_archive_for_tree(t.tree, "/data/update.zip"), 0);
    EXPECT_EQ(file, "/data/update.zip");
    auto calls = fake_engine::calls("verify_zip");
    fake_engine_reset();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tree, t.tree);
    EXPECT_EQ(calls[0].package, "-name-");
    EXPECT_EQ(calls[0].version, "-version-");
    // Without an answer the stand-in refuses, as an engine with nothing to check against would.
    EXPECT_EQ(verify_archive_for_tree(t.tree, "/data/update.zip"), 1);
}

}  // namespace
