// The Direct Link's cryptography in memory: sealing and opening messages of 1 KiB, 64 KiB and
// 16 MiB (the whole fragment path, both ends on one core), and the two Noise handshakes with
// both ends. Compare with `openssl speed -evp chacha20-poly1305 -bytes 65535` and
// `openssl speed ecdhx25519` on the same machine.
//
// Then whole resume connections to a real engine over 127.0.0.1 (build rovedizi-engine with
// it), one after another: TCP, the WebSocket upgrade, the prelude, IK, the first echo and its
// answer, and the session's end. Beside them in the same run, `openssl s_time -new` against
// `openssl s_server -tls1_3` on a throw-away certificate, reported as its connections per
// second (`tls_per_s`).
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "bench/engine_process.h"
#include "process/blocking_child.h"
#include "remote/link/frame.h"
#include "remote/link/identity.h"
#include "remote/link/noise.h"
#include "remote/link/offer.h"
#include "tests/testing/link_device.h"

namespace rovedizi::remote_link {
namespace {

struct Ends {
  noise::LinkTransport device;
  noise::LinkTransport host;
};

// Each end imports its static key once, as the Direct Link host does.
Ends resume(const std::shared_ptr<const X25519Key>& device,
            const std::shared_ptr<const X25519Key>& host) {
  auto init = noise::resume_initiator(device, host->public_key());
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
  auto ends = resume(std::make_shared<const X25519Key>(device_key),
                     std::make_shared<const X25519Key>(host_key));
  const std::string message(static_cast<std::size_t>(state.range(0)), 'x');
  const std::size_t n = frame::fragment_count(message);
  for (auto _ : state) {
    // As a link sends: each fragment is sealed, then travels, before the next is sealed.
    std::optional<std::string> whole;
    for (std::size_t i = 0; i < n; ++i) {
      auto sealed = frame::seal_fragment(ends.device, message, i);
      auto opened = frame::open_fragment(ends.host, *sealed);
      if (*opened) whole = std::move(**opened);
    }
    benchmark::DoNotOptimize(whole);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(SealAndOpen)->Arg(1024)->Arg(64 * 1024)->Arg(16 * 1024 * 1024);

void ResumeHandshake(benchmark::State& state) {
  const auto device = std::make_shared<const X25519Key>(Key32{1});
  const auto host = std::make_shared<const X25519Key>(Key32{2});
  for (auto _ : state) benchmark::DoNotOptimize(resume(device, host));
}
BENCHMARK(ResumeHandshake);

void PairingHandshake(benchmark::State& state) {
  const Key32 psk = pairing::psk_for_code(12345);
  const auto device = std::make_shared<const X25519Key>(Key32{1});
  const auto host = std::make_shared<const X25519Key>(Key32{2});
  for (auto _ : state) {
    auto init = noise::pairing_initiator(device, psk, std::nullopt);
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

process::BlockingChild start(std::vector<std::string> argv) {
  process::ChildCommand command(argv.front());
  command.args.assign(argv.begin() + 1, argv.end());
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Null;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) throw std::runtime_error("could not start " + argv.front());
  return std::move(*child);
}

// An engine with remote access on at 127.0.0.1 and one device paired by code with the observe
// scope; the device's key and the host's public key.
struct PairedEngine {
  bench::EngineProcess engine{{{"ROVEDIZI_DEVICE_NAME", "Bench Host"}}};
  std::uint16_t port = bench::free_port();
  Key32 device_key{7, 1, 2, 3};
  Key32 host_public{};

  PairedEngine() {
    bench::call(engine, "SetRemoteAccess",
                R"({"enabled":true,"bind":"127.0.0.1","port":)" + std::to_string(port) + "}");
    auto offer = bench::call(engine, "BeginPairing", "null");
    auto code = offer::read_code(std::string(offer.at("code").as_string()));
    if (!code) throw std::runtime_error("unreadable pairing code");
    tests::LinkDevice device(port);
    if (!device.pair(device_key, PairVia::code, pairing::psk_for_code(*code)))
      throw std::runtime_error("the pairing handshake failed");
    device.send(R"({"name":"Bench Phone","platform":"android","appVersion":"1.0"})");
    boost::json::value pending;
    const bool asked = app::testing::eventually(
        [&] {
          auto item = bench::first_item(engine, "WatchPairingRequests", "null");
          if (!item.is_object() || item.at("pending").is_null()) return false;
          pending = item.at("pending");
          return true;
        },
        std::chrono::seconds(60));
    if (!asked) throw std::runtime_error("the engine never saw the pairing request");
    bench::call(engine, "ApprovePairing",
                R"({"requestId":)" + boost::json::serialize(pending.at("requestId")) +
                    R"(,"scopes":["observe"],"fingerprintConfirmed":true})");
    if (!device.receive()) throw std::runtime_error("the device was not approved");
    host_public = device.host_key();
  }
};

// One connection of `openssl s_time -new` for `seconds` against a TLS 1.3 `s_server`:
// connections per second.
double openssl_tls_rate(int seconds) {
  app::testing::TempDir dir;
  const std::string key = (dir.path() / "key.pem").string();
  const std::string cert = (dir.path() / "cert.pem").string();
  auto making = start({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                       "-days", "1", "-subj", "/CN=127.0.0.1"});
  if (const int status = making.reap(); !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("openssl req failed");
  const std::uint16_t port = bench::free_port();
  auto server = start({"/usr/bin/openssl", "s_server", "-quiet", "-tls1_3", "-accept",
                       std::to_string(port), "-cert", cert, "-key", key});
  if (!app::testing::eventually([&] { return bench::accepts(port); }, std::chrono::seconds(10)))
    throw std::runtime_error("openssl s_server did not listen");
  auto timing =
      start({"/usr/bin/openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port), "-new",
             "-time", std::to_string(seconds)});
  timing.reap();
  server.signal(SIGTERM);
  server.reap();
  // "N connections in T real seconds, B bytes read per connection"
  static const std::regex line(R"((\d+) connections in (\d+) real seconds)");
  const std::string text = timing.output(process::BlockingChild::Stream::Stdout);
  std::smatch m;
  if (!std::regex_search(text, m, line)) throw std::runtime_error("s_time printed: " + text);
  return std::stod(m[1]) / std::max(1.0, std::stod(m[2]));
}

void ResumeOverTcp(benchmark::State& state) {
  PairedEngine paired;
  paired.engine.wait_quiet();
  const std::string echo = link::encode_control(ControlKind::echo);
  for (auto _ : state) {
    tests::LinkDevice device(paired.port);
    if (!device.resume(paired.device_key, paired.host_public)) {
      state.SkipWithError("the resume handshake failed");
      break;
    }
    device.send(echo);
    auto answer = device.receive();
    if (!answer || *answer != echo) {
      state.SkipWithError("the echo was not answered");
      break;
    }
    device.close();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["tls_per_s"] = openssl_tls_rate(6);
}
BENCHMARK(ResumeOverTcp)->Unit(benchmark::kMicrosecond)->MinTime(6.0)->UseRealTime();

}  // namespace
}  // namespace rovedizi::remote_link
