// Throughput of in-place decryption with SHA-256, and of hashing alone, on a 64 MiB file.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include "crypto/nac_cipher.h"

namespace {

constexpr size_t file_size = 64u << 20;

// Writes 64 random 1 MiB blocks to a temp file named after the process id, and unlinks it on
// destruction.
struct bench_file {
    std::string path;
    bench_file() {
        path = (std::filesystem::temp_directory_path() / ("nac-bench-" + std::to_string(getpid()))).string();
        std::vector<uint8_t> block(1 << 20);
        FILE *f = fopen(path.c_str(), "wb");
        for (size_t done = 0; done < file_size; done += block.size()) {
            RAND_bytes(block.data(), int(block.size()));
            fwrite(block.data(), 1, block.size(), f);
        }
        fclose(f);
    }
    ~bench_file() { unlink(path.c_str()); }
};

// The function-local static creates the file on the first benchmark's first use and removes it at
// exit. Its creation cost falls inside that first measurement.
const bench_file &the_file() {
    static bench_file f;
    return f;
}

void BM_DecryptInPlaceWithSha256(benchmark::State &state) {
    uint8_t key[32] = {1, 2, 3};
    nodeagent_buf_t buf = {reinterpret_cast<char *>(key), 32, 32, 0, 0};
    uint8_t digest[32];
    for (auto _ : state) {
        // Counter mode: decrypting again just toggles the file between two states.
        nac_cipher_t *cipher = nullptr;
        nac_cipher_new("AES/CTR/NoPadding", &buf, &cipher, nullptr);
        if (nac_cipher_decrypt_file(cipher, digest, the_file().path.c_str(), -1, nullptr, nullptr) != 0)
            state.SkipWithError("decryption failed");
        nac_cipher_free(cipher);
    }
    // Each iteration is counted as the full 64 MiB file.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}
BENCHMARK(BM_DecryptInPlaceWithSha256)->Unit(benchmark::kMillisecond)->MinTime(2);

// Passes no cipher, so the same call is timed with only the SHA-256 over the file. The gap to the
// decrypting benchmark is the cipher's cost.
void BM_Sha256Only(benchmark::State &state) {
    uint8_t digest[32];
    for (auto _ : state)
        if (nac_cipher_decrypt_file(nullptr, digest, the_file().path.c_str(), -1, nullptr, nullptr) != 0)
            state.SkipWithError("hashing failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}
BENCHMARK(BM_Sha256Only)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
