// The group cipher against the raw OpenSSL calls it is built on, measured in
// the same run. Goals: 1 MiB chunks at >= 0.9x the raw AES-256-GCM
// throughput; NewCipher at <= 1.05x the time of the raw PBKDF2.
//
// The ratios are printed after the table ("ratio" lines), from the fastest
// repetition's CPU time per iteration.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/cipher.h"

namespace tandemly {
namespace {

constexpr size_t kChunk = 1 << 20;
constexpr const char* kKey = "correct horse battery staple";

const Cipher& cipher() {
  static auto c = NewCipher(kKey);
  return **c;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + 7);
  return b;
}

Message clip300() {
  Message m;
  m.Type = "clip";
  m.ID = "0123456789abcdef01234567";
  m.From = "00112233aabbccdd";
  m.Name = "desk";
  m.Platform = "linux";
  m.Time = 1718000000000;
  m.Text = std::string(300, 'x');
  return m;
}

// ---- ours ----

void BM_Seal300(benchmark::State& state) {
  const Message m = clip300();
  for (auto _ : state) benchmark::DoNotOptimize(cipher().Seal(m));
}
BENCHMARK(BM_Seal300);

void BM_Open300(benchmark::State& state) {
  const std::string frame = *cipher().Seal(clip300());
  for (auto _ : state) benchmark::DoNotOptimize(cipher().Open(frame));
}
BENCHMARK(BM_Open300);

void BM_SealChunk1MiB(benchmark::State& state) {
  const Bytes plain = pattern(kChunk);
  Bytes out;
  int64_t index = 0;
  for (auto _ : state) {
    if (!cipher().SealChunk("3f1e0c9b8a7d6e5f4a3b2c1d0e0f1a2b", index++, plain, out)) state.SkipWithError("seal");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}
BENCHMARK(BM_SealChunk1MiB);

void BM_OpenChunk1MiB(benchmark::State& state) {
  const Bytes sealed = *cipher().SealChunk("3f1e0c9b8a7d6e5f4a3b2c1d0e0f1a2b", 5, pattern(kChunk));
  Bytes out;
  for (auto _ : state) {
    if (!cipher().OpenChunk("3f1e0c9b8a7d6e5f4a3b2c1d0e0f1a2b", 5, sealed, out)) state.SkipWithError("open");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}
BENCHMARK(BM_OpenChunk1MiB);

void BM_NewCipher(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewCipher(kKey));
}
BENCHMARK(BM_NewCipher)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---- references: the bare primitives ----

// One GCM encryption or decryption of 1 MiB into a reused buffer, with the
// cipher fetched once and one context reused, nonce and tag as in a chunk.
void rawGcm(benchmark::State& state, bool encrypt) {
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto& key = cipher().sealingKey();
  const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes in = pattern(kChunk);
  Bytes out(kChunk + 16);
  uint8_t tag[16] = {};
  if (!encrypt) {
    EVP_EncryptInit_ex2(ctx, aes, key.data(), nonce, nullptr);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(kChunk));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  }
  const Bytes sealed = out;
  for (auto _ : state) {
    int n = 0;
    if (encrypt) {
      EVP_EncryptInit_ex2(ctx, aes, key.data(), nonce, nullptr);
      EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(kChunk));
      EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    } else {
      EVP_DecryptInit_ex2(ctx, aes, key.data(), nonce, nullptr);
      EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), int(kChunk));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
      if (EVP_DecryptFinal_ex(ctx, out.data() + n, &n) != 1) state.SkipWithError("tag");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(aes);
}

void BM_RawGcmEncrypt1MiB(benchmark::State& state) { rawGcm(state, true); }
BENCHMARK(BM_RawGcmEncrypt1MiB);
void BM_RawGcmDecrypt1MiB(benchmark::State& state) { rawGcm(state, false); }
BENCHMARK(BM_RawGcmDecrypt1MiB);

void BM_RawPbkdf2(benchmark::State& state) {
  const std::string pass = kKey;
  uint8_t out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(pass.data(), int(pass.size()), reinterpret_cast<const uint8_t*>("tandemly/v1"), 11, 210000,
                      EVP_sha256(), 32, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawPbkdf2)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Collects each repetition's CPU time per iteration and prints ours against
// the reference from the fastest repetitions. CPU time, because these
// machines are shared and wall time mostly measures the neighbours.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // plain text: the output usually goes to a log

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        perIteration_[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // Throughput ratio = reference time / our time; for NewCipher the goal
    // is on the time ratio, ours / reference.
    line("SealChunk 1 MiB throughput vs raw EVP", "BM_RawGcmEncrypt1MiB", "BM_SealChunk1MiB", ">= 0.90x");
    line("OpenChunk 1 MiB throughput vs raw EVP", "BM_RawGcmDecrypt1MiB", "BM_OpenChunk1MiB", ">= 0.90x");
    line("NewCipher time vs raw PBKDF2", "BM_NewCipher", "BM_RawPbkdf2", "<= 1.05x");
  }

 private:
  // Load from other processes only ever adds time, so the fastest
  // repetition is the best estimate of the code's own cost.
  double fastest(const char* name) const {
    auto it = perIteration_.find(name);
    if (it == perIteration_.end() || it->second.empty()) return 0;
    return *std::min_element(it->second.begin(), it->second.end());
  }

  void line(const char* what, const char* num, const char* den, const char* goal) const {
    double a = fastest(num), b = fastest(den);
    if (a == 0 || b == 0) return;
    std::printf("ratio  %-40s %.3fx  (goal %s)\n", what, a / b, goal);
  }

  std::map<std::string, std::vector<double>> perIteration_;
};

}  // namespace
}  // namespace tandemly

int main(int argc, char** argv) {
  // Repetitions, interleaved at random, so that a burst of load on the
  // machine does not fall on one side of a comparison only. Flags given on
  // the command line come later and win.
  std::vector<char*> args = {argv[0]};
  std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(reps.data());
  args.push_back(interleave.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = int(args.size());
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tandemly::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
