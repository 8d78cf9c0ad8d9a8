/*
 * Turns a child's output descriptor into UTF-8 lines and gathers its stderr for later quoting.
 * `next_line` asks the splitter first and, only when that has no line, reads a chunk through the
 * pacer and feeds it in. The descriptor sits in `stream` or in the pacer, never in both, and moves
 * between them as output turns busy or quiet. `read_stderr` runs this loop to its end, fills the
 * tail and then raises the signal that `wait_for` awaits.
 */
#include "harness/lossy_lines.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "harness/redact/redact_secrets.h"
#include "util/channel_ops.h"
#include "util/utf8.h"

namespace rovedizi::harness {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto kBusyGap = std::chrono::milliseconds(2);
// Comes before the read, while the gap is counted from the last bytes to the next call, so the
// pause itself never makes a stream look quiet.
constexpr auto kBatchPause = std::chrono::milliseconds(1);

ReadPacer::ReadPacer(asio::any_io_executor executor) : pause_(std::move(executor)) {}

ReadPacer::~ReadPacer() {
  if (held_ >= 0) ::close(held_);
}

void ReadPacer::hold(asio::posix::stream_descriptor& stream) {
  if (held_ >= 0 || !stream.is_open()) return;
  // Read directly, the descriptor must not block; one that cannot be made so stays put.
  const int fd = stream.native_handle();
  const int flags = ::fcntl(fd, F_GETFL);
  // Returning here leaves `held_` at -1, which sends `read_some` to the stream's own read after
  // the pause.
  if (flags < 0) return;
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  // From here `stream` counts as closed and the pacer owns the descriptor, until `restore` or the
  // destructor.
  held_ = stream.release();
}

void ReadPacer::restore(asio::posix::stream_descriptor& stream) {
  if (held_ < 0) return;
  // Emptied before the assign, so a refused descriptor closed below is not closed again by the
  // destructor.
  const int fd = std::exchange(held_, -1);
  boost::system::error_code failed;
  stream.assign(fd, failed);
  // Not taken back (the reactor refused it): closed, and the stream's read reports it.
  if (failed) ::close(fd);
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadPacer::read_some(
    asio::posix::stream_descriptor& stream, asio::mutable_buffer buffer) {
  // A read of 40 bytes followed by a call 0.5 ms later pauses; one that filled all 16384 bytes
  // does not, since more is probably waiting already. Zero, at the start or after a failed read,
  // also means no pause.
  const bool busy = last_read_ != 0 && last_read_ < kChunk && Clock::now() - last_data_ < kBusyGap;
  if (busy) {
    hold(stream);
    pause_.expires_after(kBatchPause);
    auto [paused] = co_await pause_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (paused == asio::error::operation_aborted) {
      // Makes the next call start as if after a quiet spell, with the descriptor back in the
      // reactor.
      last_read_ = 0;
      restore(stream);
      co_return std::pair(paused, std::size_t{0});
    }
    if (held_ >= 0) {
      ssize_t n = 0;
      do {
        n = ::read(held_, buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      // Zero or an error is not reported here: the end of a pipe is still there for the stream's
      // read below, which turns it into the usual error code.
      if (n > 0) {
        last_read_ = static_cast<std::size_t>(n);
        last_data_ = Clock::now();
        co_return std::pair(boost::system::error_code{}, static_cast<std::size_t>(n));
      }
    }
  }
  // Not busy, or nothing yet, the end or an error after the pause: the stream's own read waits
  // for the next bytes or reports each as usual.
  restore(stream);
  auto [ec, n] = co_await stream.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  last_read_ = n;
  if (n > 0) last_data_ = Clock::now();
  co_return std::pair(ec, n);
}

void LineSplitter::feed(std::string_view bytes) {
  // While dropping, `buffer_` is empty; bytes are kept again only from the one after the cut
  // line's "\n".
  if (dropping_) {
    std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) return;
    bytes.remove_prefix(nl + 1);
    dropping_ = false;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::next() {
  std::string line;
  if (!next(line)) return std::nullopt;
  return line;
}

bool LineSplitter::next(std::string& out) {
  // The search resumes at `scanned_`, so a long line arriving in many pieces is not searched again
  // from its start.
  std::size_t nl = buffer_.find('\n', scanned_);
  std::size_t pending = (nl == std::string::npos ? buffer_.size() : nl) - start_;
  // With a cap of 4 and "abcdefgh\n" fed by threes, "abc" waits, "abcdef" gives "abcd" and starts
  // dropping, and "gh\n" ends the drop. A "\r" before the "\n" counts towards the cap.
  if (pending > max_line_) {
    util::assign_utf8_lossy(out, std::string_view(buffer_).substr(start_, max_line_));
    ++cut_lines_;
    if (nl == std::string::npos) {
      buffer_.clear();
      start_ = scanned_ = 0;
      dropping_ = true;
    } else {
      // The line's end is already buffered, so the excess is skipped here and `feed` has nothing
      // to drop.
      start_ = scanned_ = nl + 1;
    }
    return true;
  }
  if (nl == std::string::npos) {
    scanned_ = buffer_.size();
    return false;
  }
  std::string_view line(buffer_.data() + start_, nl - start_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  util::assign_utf8_lossy(out, line);
  start_ = nl + 1;
  scanned_ = start_;
  // Compact once the consumed prefix dominates the buffer.
  if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    // Runs after `out` is filled, because `line` points into the buffer. Waiting for both limits
    // keeps the move cheaper than what was consumed: at 70000 of 100000 bytes, 30000 are moved.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  return true;
}

// Call it once `next` finds nothing, or the complete lines still buffered would come out joined as
// one. It empties the buffer, so a second call gives nothing.
std::optional<std::string> LineSplitter::finish() {
  if (start_ >= buffer_.size()) return std::nullopt;
  std::string out = util::utf8_lossy(std::string_view(buffer_).substr(start_));
  buffer_.clear();
  start_ = scanned_ = 0;
  return out;
}

// Kept behind a pointer because the pacer cannot be moved while `LossyLines` can; a moved-from
// reader has no Impl and may only be destroyed or assigned to.
struct LossyLines::Impl {
  Impl(asio::any_io_executor executor, int fd, std::size_t max_line)
      : stream(executor, fd), pacer(executor), splitter(max_line), max_line(max_line) {}
  asio::posix::stream_descriptor stream;
  ReadPacer pacer;
  LineSplitter splitter;
  std::size_t max_line;
  bool ended = false;
  std::unique_ptr<char[]> chunk;
};

LossyLines::LossyLines(asio::any_io_executor executor, int fd, std::size_t max_line)
    : impl_(std::make_unique<Impl>(std::move(executor), fd, max_line)) {}
LossyLines::LossyLines(LossyLines&&) noexcept = default;
LossyLines& LossyLines::operator=(LossyLines&&) noexcept = default;
LossyLines::~LossyLines() = default;

std::optional<std::string> LossyLines::buffered_line() {
  std::string line;
  if (!buffered_line(line)) return std::nullopt;
  return line;
}

bool LossyLines::buffered_line(std::string& line) {
  // One call yields at most one line, so a changed count means that this very line was cut.
  std::size_t cut_before = impl_->splitter.cut_lines();
  const bool got = impl_->splitter.next(line);
  if (impl_->splitter.cut_lines() != cut_before) {
    spdlog::warn("harness: an output line longer than {} bytes was cut there", impl_->max_line);
  }
  return got;
}

asio::awaitable<std::expected<std::optional<std::string>, std::error_code>>
LossyLines::next_line() {
  while (true) {
    if (auto line = buffered_line()) co_return std::optional<std::string>(std::move(line));
    // Reached only when no complete line is left: the unended last line comes out once, then every
    // later call gives nothing.
    if (impl_->ended) co_return impl_->splitter.finish();
    if (!impl_->chunk) impl_->chunk = std::make_unique<char[]>(ReadPacer::kChunk);
    auto reading =
        impl_->pacer.read_some(impl_->stream, asio::buffer(impl_->chunk.get(), ReadPacer::kChunk));
    auto [ec, n] = co_await std::move(reading);
    if (n > 0) impl_->splitter.feed(std::string_view(impl_->chunk.get(), n));
    if (ec == asio::error::eof) {
      // Loops rather than returns, so what is still buffered is handed out before the end is
      // reported.
      impl_->ended = true;
    } else if (ec) {
      co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    }
  }
}

void StderrTail::push(std::string_view line) {
  std::string_view trimmed = util::trim(line);
  if (trimmed.empty()) return;
  std::string text = util::utf8_lossy(trimmed);
  // Keep the first 700 characters (code points).
  std::size_t chars = 0;
  std::size_t i = 0;
  // Each round takes one lead byte and the continuation bytes (10xxxxxx) after it, so the cut
  // never splits a character: 700 three-byte characters keep all 2100 bytes.
  while (i < text.size() && chars < kMaxChars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  text.resize(i);
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(text));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

struct DrainedSignal::Impl {
  explicit Impl(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  std::atomic<bool> raised{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

DrainedSignal::DrainedSignal(asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}
DrainedSignal::~DrainedSignal() = default;

void DrainedSignal::raise() {
  // Set before the permit is sent, so a waiter whose time runs out just then still returns true.
  impl_->raised = true;
  // The channel holds one permit; when it is full the send fails harmlessly, as one is enough.
  impl_->channel.try_send(boost::system::error_code{});
}

bool DrainedSignal::raised() const {
  return impl_->raised;
}

asio::awaitable<bool> DrainedSignal::wait_for(std::chrono::milliseconds limit) {
  if (impl_->raised) co_return true;
  // Fixed once, so waiting again does not extend the limit: disturbed after 50 of 200 ms, a waiter
  // has 150 left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto got = co_await util::receive_until(impl_->channel, deadline);
    if (got) {
      impl_->channel.try_send(boost::system::error_code{});  // keep the permit for others
      co_return true;
    }
    // Another waiter's timeout cancels the waits beside it (channel_cancelled): wait again,
    // unless this wait itself was cancelled.
    const bool beside = got.error().error() == asio::experimental::error::channel_cancelled;
    auto own = co_await asio::this_coro::cancellation_state;
    if (!beside || own.cancelled() != asio::cancellation_type::none) co_return impl_->raised.load();
  }
}

// The reader, tail and signal are taken by value, so the coroutine keeps them alive while it is
// suspended.
asio::awaitable<void> read_stderr(LossyLines stderr_lines, std::shared_ptr<StderrTail> tail,
                                  std::shared_ptr<DrainedSignal> drained,
                                  std::function<void(std::string_view)> observe) {
  while (true) {
    auto line = co_await stderr_lines.next_line();
    if (!line || !*line) break;
    // Only the logged copy is masked; `observe` and `tail` get the line as read.
    spdlog::debug("harness: stderr: {}", redact_secrets(**line));
    if (observe) observe(**line);
    tail->push(**line);
  }
  // Comes after the last push, so whoever sees the signal finds the tail complete.
  drained->raise();
}

}  // namespace rovedizi::harness
