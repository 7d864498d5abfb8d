#include "app/core/sha256.h"
#include "app/core/sha256_internal.h"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 16 * 1024 * 1024;

// One buffer for every benchmark, so each reads the same bytes.
const std::vector<std::uint8_t>& buffer() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::mt19937 generator(42);
        std::vector<std::uint8_t> filled(kBufferSize);
        for (auto& byte : filled) {
            byte = static_cast<std::uint8_t>(generator());
        }
        return filled;
    }();
    return bytes;
}

void finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kBufferSize));
}

// What the program calls: the kernel chosen by CPUID.
void BM_Sha256Zavrin(benchmark::State& state) {
    const auto& bytes = buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zavrin::sha256(bytes.data(), bytes.size()));
    }
    state.SetLabel(zavrin::sha256_detail::sha256ShaNiAvailable() ? "SHA-NI" : "portable");
    finish(state);
}

void BM_Sha256OpenSSL(benchmark::State& state) {
    const auto& bytes = buffer();
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA256(bytes.data(), bytes.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    finish(state);
}

// The fallback for processors without the SHA extensions, for reference.
void BM_Sha256ZavrinPortable(benchmark::State& state) {
    const auto& bytes = buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zavrin::sha256_detail::sha256With(
            &zavrin::sha256_detail::sha256BlocksPortable, bytes.data(), bytes.size()));
    }
    finish(state);
}

} // namespace

BENCHMARK(BM_Sha256Zavrin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256ZavrinPortable)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
