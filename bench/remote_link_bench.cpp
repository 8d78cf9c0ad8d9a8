// The Direct Link's cryptography in memory: sealing and opening messages of 1 KiB, 64 KiB and
// 16 MiB (the whole fragment path, both ends on one core), and the two Noise handshakes with
// both ends. Compare with `openssl speed -evp chacha20-poly1305 -bytes 65535` and
// `openssl speed ecdhx25519` on the same machine.
#include <benchmark/benchmark.h>

#include "remote/link/frame.h"
#include "remote/link/noise.h"
#include "remote/link/offer.h"

namespace rovedizi::remote_link {
namespace {

struct Ends {
  noise::LinkTransport device;
  noise::LinkTransport host;
};

// The host imports its key once, as the Direct Link host does.
Ends resume(const Key32& device_key, const std::shared_ptr<const X25519Key>& host) {
  auto init = noise::resume_initiator(device_key, host->public_key());
  auto resp = noise::resume_responder(host);
  auto m1 = noise::write_handshake(init);
  (void)noise::read_handshake(resp, *m1);
  auto m2 = noise::write_handshake(resp);
  (void)noise::read_handshake(init, *m2);
  return {*noise::into_transport(init), *noise::into_transport(resp)};
}

void SealAndOpen(benchmark::State& state) {
  const Key32 device_key{1};
  const Key32 host_key{2};
  auto ends = resume(device_key, std::make_shared<const X25519Key>(host_key));
  const std::string message(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto sealed = frame::seal_message(ends.device, message);
    std::optional<std::string> whole;
    for (const auto& fragment : *sealed) {
      auto opened = frame::open_fragment(ends.host, fragment);
      if (*opened) whole = std::move(**opened);
    }
    benchmark::DoNotOptimize(whole);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(SealAndOpen)->Arg(1024)->Arg(64 * 1024)->Arg(16 * 1024 * 1024);

void ResumeHandshake(benchmark::State& state) {
  const Key32 device_key{1};
  const Key32 host_key{2};
  const auto host = std::make_shared<const X25519Key>(host_key);
  for (auto _ : state) benchmark::DoNotOptimize(resume(device_key, host));
}
BENCHMARK(ResumeHandshake);

void PairingHandshake(benchmark::State& state) {
  const Key32 device_key{1};
  const Key32 host_key{2};
  const Key32 psk = pairing::psk_for_code(12345);
  const auto host = std::make_shared<const X25519Key>(host_key);
  for (auto _ : state) {
    auto init = noise::pairing_initiator(device_key, psk, std::nullopt);
    auto resp = noise::pairing_responder(host, psk);
    auto m1 = noise::write_handshake(init);
    (void)noise::read_handshake(resp, *m1);
    auto m2 = noise::write_handshake(resp);
    (void)noise::read_handshake(init, *m2);
    auto m3 = noise::write_handshake(init);
    (void)noise::read_handshake(resp, *m3);
    benchmark::DoNotOptimize(noise::into_transport(resp));
  }
}
BENCHMARK(PairingHandshake);

}  // namespace
}  // namespace rovedizi::remote_link
