/*
 * Turns a raw wait status and the kept stderr lines into one sentence. `describe_unexpected_exit`
 * joins the results of `describe_exit_status` and `stderr_tail`; a caller awaits
 * `wait_output_drained` first, since a tail taken earlier may lack the last lines.
 */
#include "harness/exit_report.h"

#include "harness/redact/redact_secrets.h"

namespace rovedizi::harness {

namespace {

constexpr std::string_view kUnexpectedExit = " exited unexpectedly (";

}  // namespace

boost::asio::awaitable<void> wait_output_drained(DrainedSignal& drained) {
  co_await drained.wait_for(std::chrono::milliseconds(200));
}

std::optional<std::string> stderr_tail(const StderrTail& tail) {
  auto lines = tail.lines();
  if (lines.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  // Masked before the cut: a cut through a credential's prefix would leave the rest unmasked.
  joined = redact_secrets(joined);
  constexpr std::size_t kMax = 1400;
  if (joined.size() > kMax) {
    // The cut moves forward past UTF-8 continuation bytes, so the result may be a little under the
    // limit. For 1500 bytes it starts at 100; if bytes 100 and 101 are continuations, it ends at
    // 102 and 1398 bytes stay.
    std::size_t cut = joined.size() - kMax;
    while (cut < joined.size() && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) ++cut;
    joined.erase(0, cut);
  }
  return joined;
}

std::string describe_exit_status(std::optional<int> raw) {
  if (!raw) return "still running";
  // The low seven bits hold the signal, and the core dump bit is masked off: 768 gives exit code
  // 3, 139 gives signal 11.
  int signal = *raw & 0x7f;
  if (signal == 0) return "exit code " + std::to_string((*raw >> 8) & 0xff);
  if (signal == 127) return "unknown exit";
  return "killed by signal " + std::to_string(signal);
}

std::string describe_unexpected_exit(std::string_view name, std::optional<int> raw,
                                     const StderrTail& tail) {
  std::string out(name);
  out += kUnexpectedExit;
  out += describe_exit_status(raw);
  out += ")";
  if (auto text = stderr_tail(tail)) {
    out += ": ";
    out += *text;
  }
  return out;
}

}  // namespace rovedizi::harness
