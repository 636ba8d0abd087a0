#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "tarnex/core/id.h"
#include "tarnex/core/identity.h"
#include "tarnex/core/redaction.h"

namespace {

using namespace tarnex_core;

constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublicKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// A payload text of the size a command task usually has.
const std::string kMessage = "command:0:agent-web-1:systemctl:restart\x1fnginx.service";

void BM_Sign(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(identity::sign_challenge(kSeed, kMessage));
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  const std::string signature = identity::sign_challenge(kSeed, kMessage).value();
  for (auto _ : state) benchmark::DoNotOptimize(identity::verify_challenge_signature(kPublicKey, kMessage, signature));
}
BENCHMARK(BM_Verify);

// The point and small-order checks that run before every verification.
void BM_PublicKeyCheck(benchmark::State& state) {
  const auto key = identity::hex_decode_exact(kPublicKey).value();
  for (auto _ : state) benchmark::DoNotOptimize(identity::is_acceptable_public_key(key));
}
BENCHMARK(BM_PublicKeyCheck);

void BM_Fingerprint(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(identity::fingerprint_public_key(kPublicKey));
}
BENCHMARK(BM_Fingerprint);

void BM_GenerateKeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(identity::generate_agent_key_pair());
}
BENCHMARK(BM_GenerateKeyPair);

void BM_GeneratePrefixedUlid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(id::generate_prefixed_ulid("msg"));
}
BENCHMARK(BM_GeneratePrefixedUlid);

void BM_EncodeUlid(benchmark::State& state) {
  const std::array<std::uint8_t, id::kUlidRandomBytes> random = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (auto _ : state) benchmark::DoNotOptimize(id::encode_ulid(1'765'000'000'000, random));
}
BENCHMARK(BM_EncodeUlid);

void BM_RedactLine(benchmark::State& state) {
  const std::string line = "GET /callback?code=1&token=abc123&state=x password=hunter2 user=admin elapsed_ms=12";
  for (auto _ : state) benchmark::DoNotOptimize(redaction::redact_secret(line));
}
BENCHMARK(BM_RedactLine);

}  // namespace
