// The boot configuration reader: any file text, read by the key paths the boot helper uses, with
// $NAME references expanded from a small fixed environment.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "basekit_log.h"
#include "bootcfg.h"
#include "../driver/scratch_dir.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dbg_level = -2;  // quiet
    setenv("ORVIX_DATA_DIR", "/data", 1);
    setenv("ORVIX_HOME_DIR", "/opt/orvix", 1);
    setenv("EMPTY_VAR", "", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = [] {
        std::string p = "/tmp/eolkeeper-fuzz-bootcfg-" + std::to_string(getpid()) + ".json";
        fuzz_scratch::remove_at_exit(p);
        return p;
    }();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    eolk::CfgValue v;
    std::string s;
    eolk::json_ptr o;
    long long n;
    (void)eolk::cfg_string(path, {"dm_tree", "work_dir"}, s);
    (void)eolk::cfg_string(path, {"vehicle_status", "sn"}, s);
    (void)eolk::cfg_object(path, {"work_dir"}, o);
    (void)eolk::cfg_int(path, {"retry_wait"}, n);
    (void)eolk::cfg_read(path, eolk::CfgType::Array, {"a"}, v);
    (void)eolk::cfg_read(path, eolk::CfgType::Boolean, {"a", "b"}, v);
    (void)eolk::cfg_read(path, eolk::CfgType::Double, {"a"}, v);
    (void)eolk::app_names(path);
    // The raw text as one value to expand.
    (void)eolk::expand_env(std::string(reinterpret_cast<const char *>(data), size), s);
    return 0;
}
