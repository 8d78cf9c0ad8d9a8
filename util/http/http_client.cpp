/*
 * Runs HTTP transfers as coroutines, with Asio waits driving a libcurl multi handle. prepare()
 * builds a Transfer, the Driver attaches it, and libcurl's socket and timer callbacks start Asio
 * waits whose handlers re-enter libcurl through action(). The data callbacks fill the Transfer and
 * notify its waiters, and check_done() marks its end. send() waits for that end, while a Stream
 * hands out chunks as they arrive. None of this state is locked, so work on one driver must not
 * overlap.
 */
#include "util/http/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <deque>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include <boost/asio.hpp>

#include "util/ascii.h"
#include "util/http/curl_socket.h"
#include "util/notifier.h"

namespace rovedizi::util::http {

namespace asio = boost::asio;

namespace {

// A streamed body holds at most this much unread before its transfer pauses.
constexpr std::size_t kMaxQueued = 1 << 20;

}  // namespace

// One request's state, written by the libcurl callbacks and read by the waiting coroutine. libcurl
// holds raw pointers to the object, its error buffer and its request body, so it must stay at one
// address while the handle lives.
struct Transfer {
  explicit Transfer(asio::any_io_executor executor) : changed(executor) {}
  ~Transfer() {
    // The handle goes before the list it points to. It must already be out of the multi handle,
    // which the owners' detach() calls see to.
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;
  char error[CURL_ERROR_SIZE] = {};
  long status = 0;
  bool head = false;
  bool done = false;
  // True while the multi handle holds `easy`. Both detach() and check_done() clear it, so a
  // finished transfer is not removed a second time.
  bool attached = false;
  CURLcode result = CURLE_OK;
  int socket_errno = 0;  // a failed socket()'s errno (curl_socket.h)
  int os_errno = 0;      // the OS error behind a failed transfer
  bool streaming = false;
  // A whole answer's body past this many bytes ends the transfer (0: no limit).
  std::uint64_t max_body_bytes = 0;
  bool too_large = false;
  // The reply's header lines, names lower-cased; a later head (after an interim one) replaces
  // them.
  std::vector<Header> reply_headers;
  std::string body;
  std::deque<std::string> chunks;
  // The sum of the sizes in `chunks`, kept in step by on_multi_write() and next_chunk().
  std::size_t queued = 0;
  bool paused = false;
  util::Notifier changed;

  // May be reached from the blank line after the headers, from body data or from a successful end;
  // the first call fixes the status and later ones do nothing.
  void note_head() {
    if (head) return;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head = true;
    changed.notify_all();
  }
  Failure failure() const {
    // Tested first, because libcurl reports a transfer stopped by the size limit merely as a write
    // error.
    if (too_large)
      return Failure{Failure::Kind::TooLarge,
                     fmt::format("reply body exceeds {} bytes", max_body_bytes), 0, false, true};
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(result));
    curl_off_t ready = 0;  // microseconds until the transfer could begin; 0 when it never could
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
    return Failure{
        result == CURLE_OPERATION_TIMEDOUT ? Failure::Kind::Timeout : Failure::Kind::Transport,
        std::move(text), os_errno, ready == 0, head};
  }
};

// Must be owned by a shared_ptr: its handlers hold weak pointers, so a pending wait neither keeps
// the driver alive nor touches it once it is gone.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  explicit Driver(asio::any_io_executor executor) : executor_(executor), timer_(executor) {
    curl_global_setup();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~Driver() {
    timer_.cancel();
    for (auto& [fd, socket] : sockets_) {
      socket.descriptor->cancel();
      (void)socket.descriptor->release();
    }
    // Emptied before the multi handle is cleaned up, so a removal reported during the cleanup
    // finds no entry and forget() returns.
    sockets_.clear();
    curl_multi_cleanup(multi_);
  }

  asio::any_io_executor executor() const { return executor_; }

  // Adding the handle makes libcurl ask for a timeout through on_timer(); the action() call from
  // that timer is what sets the transfer going.
  void attach(Transfer& t) {
    curl_multi_add_handle(multi_, t.easy);
    t.attached = true;
  }
  void detach(Transfer& t) {
    if (!t.attached) return;
    curl_multi_remove_handle(multi_, t.easy);
    t.attached = false;
  }
  void resume(Transfer& t) {
    if (!t.paused || !t.attached) return;
    // Cleared before unpausing, since curl_easy_pause() may deliver the held data at once and
    // on_multi_write() may pause again; clearing it afterwards would lose that new pause.
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
    check_done();
  }

 private:
  struct Socket {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    int what = 0;
    bool reading = false;
    bool writing = false;
    // Tells apart two sockets that were given the same descriptor number one after the other.
    std::uint64_t generation = 0;
  };

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Driver*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->forget(s);
      return 0;
    }
    auto& socket = self->sockets_[s];
    // The first report of this descriptor creates its entry; later reports only change which
    // events are wanted.
    if (!socket.descriptor) {
      socket.descriptor = std::make_unique<asio::posix::stream_descriptor>(self->executor_, s);
      socket.generation = self->next_generation_++;
    }
    socket.what = what;
    self->arm(s);
    return 0;
  }

  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Driver*>(user);
    // libcurl asks for one timer at a time, so each request replaces the last, and a negative time
    // means no timer. Even 0 ms goes through async_wait, so libcurl is not re-entered from inside
    // its own callback.
    self->timer_.cancel();
    if (ms < 0) return 0;
    self->timer_.expires_after(std::chrono::milliseconds(ms));
    std::weak_ptr<Driver> weak = self->weak_from_this();
    self->timer_.async_wait([weak](boost::system::error_code ec) {
      auto driver = weak.lock();
      if (ec || !driver) return;
      driver->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void forget(curl_socket_t s) {
    auto it = sockets_.find(s);
    if (it == sockets_.end()) return;
    // libcurl owns the descriptor and closes it. Without release(), destroying the Asio object
    // would close it too, perhaps after the number had been reused.
    it->second.descriptor->cancel();
    (void)it->second.descriptor->release();
    sockets_.erase(it);
  }

  // Starts the waits that libcurl wants and that are not yet pending. An Asio wait fires once, so
  // its handler calls this again for the next event.
  void arm(curl_socket_t s) {
    auto it = sockets_.find(s);
    if (it == sockets_.end()) return;
    auto& socket = it->second;
    std::weak_ptr<Driver> weak = weak_from_this();
    auto generation = socket.generation;
    auto wait = [&](asio::posix::descriptor_base::wait_type type, bool& pending, int flag) {
      if (pending) return;
      pending = true;
      socket.descriptor->async_wait(
          type, [weak, s, generation, flag](boost::system::error_code ec) {
            auto driver = weak.lock();
            if (!driver) return;
            auto found = driver->sockets_.find(s);
            // If descriptor 9 is closed and reopened, its entry may go from generation 4 to 5; a
            // late handler holding 4 stops here and leaves the new socket's flags alone.
            if (found == driver->sockets_.end() || found->second.generation != generation) return;
            (flag == CURL_CSELECT_IN ? found->second.reading : found->second.writing) = false;
            if (ec) return;
            int wanted = flag == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
            // The wanted events may have changed while the wait was pending, so they are checked
            // again. action() may also erase this entry, which is why arm() looks it up afresh and
            // `found` is not used afterwards.
            if (found->second.what & wanted) driver->action(s, flag);
            driver->arm(s);
          });
    };
    if (socket.what & CURL_POLL_IN)
      wait(asio::posix::descriptor_base::wait_read, socket.reading, CURL_CSELECT_IN);
    if (socket.what & CURL_POLL_OUT)
      wait(asio::posix::descriptor_base::wait_write, socket.writing, CURL_CSELECT_OUT);
  }

  // libcurl only queues the news that a transfer has ended, so check_done() has to follow each
  // step that may finish one.
  void action(curl_socket_t s, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, s, flags, &running);
    check_done();
  }

  void check_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
      // Copied now, because the message does not outlive the removal of its handle below.
      auto result = message->data.result;
      if (t) t->os_errno = transfer_os_errno(message->easy_handle, result, t->socket_errno);
      curl_multi_remove_handle(multi_, message->easy_handle);
      if (!t) continue;
      t->attached = false;
      t->result = result;
      // A success during which no head was noted still gets its status.
      if (!t->head && result == CURLE_OK) t->note_head();
      t->done = true;
      t->changed.notify_all();
    }
  }

  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, Socket> sockets_;
  std::uint64_t next_generation_ = 1;
};

asio::any_io_executor executor_of(const Driver& driver) {
  return driver.executor();
}

std::shared_ptr<Driver> make_driver(asio::any_io_executor executor) {
  return std::make_shared<Driver>(executor);
}

namespace {

// Holds an execution context's shared driver. Its shutdown lets go of the driver before the
// context's objects go; a transfer still in flight keeps it until that transfer is dropped.
class SharedDriverService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit SharedDriverService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  std::shared_ptr<Driver> driver(asio::any_io_executor executor) {
    // The first caller's executor is kept; later calls get the same driver, whatever executor of
    // this context they pass.
    if (!driver_) driver_ = make_driver(std::move(executor));
    return driver_;
  }

 private:
  void shutdown() override { driver_.reset(); }

  std::shared_ptr<Driver> driver_;
};

}  // namespace

std::shared_ptr<Driver> shared_driver(asio::any_io_executor executor) {
  // The context is looked up before the executor is moved away on the next line.
  auto& context = asio::query(executor, asio::execution::context);
  return asio::use_service<SharedDriverService>(context).driver(std::move(executor));
}

namespace {

std::size_t on_multi_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  t->note_head();
  if (!t->streaming) {
    // With a limit of 1000 and 900 bytes held, 100 more are accepted and 200 more end the
    // transfer.
    if (t->max_body_bytes != 0 && t->body.size() + bytes > t->max_body_bytes) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, bytes);
    return bytes;
  }
  // Tested before adding, so the queue can pass the limit by one piece: at 1048575 bytes a piece
  // of 16384 still goes in, making 1064959. A paused piece is not consumed; libcurl delivers it
  // again after resume().
  if (t->queued >= kMaxQueued) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks.emplace_back(data, bytes);
  t->queued += bytes;
  t->changed.notify_all();
  return bytes;
}

// Returns the full byte count even for lines it ignores, since any other count makes libcurl abort
// the transfer.
std::size_t on_multi_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  // The blank line after the headers: the head is complete (an interim 1xx head is skipped).
  if (bytes <= 2 && (bytes == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) t->note_head();
    return bytes;
  }
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    t->reply_headers.clear();
    return bytes;
  }
  // Only the first colon splits the line: "X-At: 10:30" becomes "x-at" and "10:30". A line without
  // a colon is dropped.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  std::string name = util::ascii_lower(line.substr(0, colon));
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.remove_suffix(1);
  t->reply_headers.emplace_back(std::move(name), std::string(value));
  return bytes;
}

// Builds the handle but does not start it. The request's body is moved out; libcurl copies the
// other strings, so only what it keeps by pointer has to live in the Transfer.
std::shared_ptr<Transfer> prepare(Driver& driver, Request& request, bool streaming) {
  auto t = std::make_shared<Transfer>(driver.executor());
  t->easy = curl_easy_init();
  t->streaming = streaming;
  if (!streaming) t->max_body_bytes = request.max_body_bytes;
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  use_cloexec_sockets(e, &t->socket_errno);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_multi_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_multi_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A whole answer may come compressed, as from the blocking client; a stream's bytes are read
  // as they arrive.
  if (!streaming) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // An absent agent gets the default, while an empty one leaves the option unset and no User-Agent
  // is sent.
  const std::string agent = request.user_agent.value_or("rovedizi/0.4.0");
  if (!agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  if (request.no_proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // The "*" matches every host, so proxy settings from the environment do not apply to this
    // request.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
  }
  if (request.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout->count()));
  }
  // The limit covers the transfer from start to end, so for a stream it includes the time spent
  // reading chunks and paused.
  if (request.total_timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  }
  for (const auto& [name, value] : request.headers) {
    t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip for bodies.
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (request.body) {
    // Moved into the Transfer before its address is taken, because CURLOPT_POSTFIELDS does not
    // copy. The explicit size lets the body contain zero bytes.
    t->request_body = std::move(*request.body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->request_body.size()));
  }
  // Setting a body has already made the request a POST, and CURLOPT_CUSTOMREQUEST changes just the
  // verb. A PUT, or a GET with a body, thus keeps its body under its own method name.
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return t;
}

// Detaches the transfer when the awaiting coroutine leaves early (cancelled) or is done.
struct Attachment {
  std::shared_ptr<Driver> driver;
  std::shared_ptr<Transfer> transfer;
  // Runs before the members are released, so the easy handle leaves the multi handle before
  // ~Transfer() can clean it up.
  ~Attachment() {
    if (driver && transfer) driver->detach(*transfer);
  }
};

}  // namespace

// Takes the request by value so that it survives suspension. The wait is a loop because the
// arrival of the head also notifies, well before `done` is set.
asio::awaitable<std::expected<Response, Failure>> send(std::shared_ptr<Driver> driver,
                                                       Request request) {
  auto t = prepare(*driver, request, false);
  Attachment attachment{driver, t};
  driver->attach(*t);
  while (!t->done) co_await t->changed.wait();
  if (t->result != CURLE_OK) co_return std::unexpected(t->failure());
  Response response;
  response.status = t->status;
  response.headers = std::move(t->reply_headers);
  response.body = std::move(t->body);
  co_return response;
}

// Shared by the Stream and any next_chunk() in progress; the transfer is detached, and so stopped
// if still running, when the last of them lets go.
struct Stream::Impl {
  std::shared_ptr<Driver> driver;
  std::shared_ptr<Transfer> transfer;
  ~Impl() {
    if (driver && transfer) driver->detach(*transfer);
  }
};

Stream::Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

long Stream::status() const {
  return impl_->transfer->status;
}

asio::awaitable<std::expected<std::optional<std::string>, Failure>> Stream::next_chunk() {
  // This copy keeps the transfer alive if the Stream is moved or destroyed while the coroutine
  // waits.
  auto impl = impl_;
  auto& t = *impl->transfer;
  while (t.chunks.empty() && !t.done) co_await t.changed.wait();
  // Queued chunks are handed out before a failure or the end is reported, so data that arrived
  // ahead of an error is not lost. An empty optional marks a normal end.
  if (!t.chunks.empty()) {
    std::string chunk = std::move(t.chunks.front());
    t.chunks.pop_front();
    t.queued -= chunk.size();
    // Comes after the chunk is popped and counted off, because resume() may run on_multi_write()
    // at once, which reads and changes both.
    if (t.paused && t.queued < kMaxQueued) impl->driver->resume(t);
    co_return std::optional<std::string>(std::move(chunk));
  }
  if (t.result != CURLE_OK) co_return std::unexpected(t.failure());
  co_return std::optional<std::string>();
}

asio::awaitable<std::expected<Stream, Failure>> open_stream(std::shared_ptr<Driver> driver,
                                                            Request request) {
  auto impl = std::make_shared<Stream::Impl>();
  impl->driver = driver;
  impl->transfer = prepare(*driver, request, true);
  auto& t = *impl->transfer;
  driver->attach(t);
  while (!t.head && !t.done) co_await t.changed.wait();
  // A failure after the head still yields a Stream, and next_chunk() reports it once the queued
  // chunks are read.
  if (!t.head && t.result != CURLE_OK) co_return std::unexpected(t.failure());
  co_return Stream(std::move(impl));
}

}  // namespace rovedizi::util::http
