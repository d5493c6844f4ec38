// The security-access plug-in and its failure variants, loaded as the agents load it.
#include "ecusecalgo.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

using key_fn = uint32_t (*)(uint32_t, const char *, uint8_t);

// Loads three builds of the plug-in from path macros. The good build must match ecusecalgo_key,
// give a different key when the seed, the level or one letter of the text changes, and treat a
// null text like "". The wrong-key build must disagree with it. The third build loads but has no
// esr_calculate_key.
TEST(Plugin, VariantsForTheAgentsFailureCases) {
    void *good = dlopen(PLUGIN_PATH, RTLD_LAZY);
    ASSERT_NE(good, nullptr) << dlerror();
    auto key = reinterpret_cast<key_fn>(dlsym(good, "esr_calculate_key"));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key(0x11223344, "FW-SIG", 1), ecusecalgo_key(0x11223344, "FW-SIG", 1));
    EXPECT_NE(key(0x11223344, "FW-SIG", 1), key(0x11223345, "FW-SIG", 1));
    EXPECT_NE(key(0x11223344, "FW-SIG", 1), key(0x11223344, "FW-SIG", 2));
    EXPECT_NE(key(0x11223344, "FW-SIG", 1), key(0x11223344, "FW-SIH", 1));
    EXPECT_EQ(key(7, nullptr, 1), key(7, "", 1));
    dlclose(good);

    // RTLD_LOCAL keeps this build's symbols out of global lookup, so its esr_calculate_key is
    // reached only through this handle.
    void *wrong = dlopen(PLUGIN_WRONGKEY_PATH, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(wrong, nullptr) << dlerror();
    auto wrong_key = reinterpret_cast<key_fn>(dlsym(wrong, "esr_calculate_key"));
    ASSERT_NE(wrong_key, nullptr);
    EXPECT_NE(wrong_key(0x11223344, "FW-SIG", 1), ecusecalgo_key(0x11223344, "FW-SIG", 1));
    dlclose(wrong);

    void *nosym = dlopen(PLUGIN_NOSYM_PATH, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(nosym, nullptr) << dlerror();
    EXPECT_EQ(dlsym(nosym, "esr_calculate_key"), nullptr);
    dlclose(nosym);
}

}  // namespace
