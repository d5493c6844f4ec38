// The certificate configuration file reader.
#include "certkit.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The reader takes only a path, so the input bytes are first written to a scratch file.
    std::string path = fuzzck::put("cert.cfg", data, size);
    CertConfig cfg;
    if (certkit_read_cert_config(path.c_str(), &cfg) == 0) {
        // A successful read must keep both counts within the library's own maxima.
        if (cfg.ua_count > CERTKIT_MAX_UA_ADDR || cfg.group_count > CERTKIT_MAX_GROUPS)
            abort();
    }
    certkit_free_cert_config(&cfg);
    return 0;
}
