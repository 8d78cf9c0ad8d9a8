// Cancelling, pruning and polling pending sign-ins, importing what a finished program wrote,
// sign-in homes and the browser scripts programs run, and the callback relay.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <fstream>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/url/parse.hpp>
#include <charconv>

#include "engine/accounts/agent_accounts/accounts.h"
#include "engine/accounts/agent_accounts/logins/oauth_flows.h"
#include "engine/accounts/agent_accounts/logins/sign_in.h"
#include "engine/accounts/agent_accounts/stores/files.h"
#include "engine/accounts/agent_accounts/stores/live_logins.h"
#include "harness/families/seed_families.h"
#include "harness/redact/redact_text.h"
#include "preview/login_relay/login_relay.h"
#include "process/owned_child.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/percent_encode.h"
#include "util/utf8.h"

namespace rovedizi::agent_accounts {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using proto::HarnessKind;

namespace {

std::optional<PendingLogin> take(AgentAccounts& service, const std::string& id) {
  auto login = service.pending().take(id);
  service.relay().remove(id);
  return login;
}

void stop(PendingLogin login) {
  if (auto* paste = std::get_if<PasteCodeLogin>(&login)) {
    if (paste->exchanging) paste->exchanging->stopped = true;
  } else if (auto* task = std::get_if<TaskLogin>(&login)) {
    if (task->abort) task->abort();
    if (task->temp_dir) {
      std::error_code ec;
      fs::remove_all(*task->temp_dir, ec);
    }
  } else if (auto* program = std::get_if<ProgramLogin>(&login)) {
    if (program->run) {
      std::lock_guard lock(program->run->mutex);
      // The whole group: a launcher killed alone would leave its native child listening.
      if (program->run->running && program->run->child) program->run->child->signal_group(SIGKILL);
    }
    const fs::path home = program->home;
    asio::post(util::blocking_pool(), [home] { remove_sign_in_home(home); });
  }
}

}  // namespace

void cancel_login(AgentAccounts& service, const std::string& login_id) {
  if (auto login = take(service, login_id)) stop(std::move(*login));
}

void prune_expired_logins(AgentAccounts& service) {
  for (const auto& id : service.pending().expired(service.steady_now())) cancel_login(service, id);
}

void cancel_logins_for_harness(AgentAccounts& service, HarnessKind harness) {
  auto ids = service.pending().matching([harness](const PendingLogin& login) {
    if (const auto* t = std::get_if<TaskLogin>(&login)) return t->harness == harness;
    if (const auto* p = std::get_if<ProgramLogin>(&login)) return p->harness == harness;
    return false;
  });
  for (const auto& id : ids) cancel_login(service, id);
}

void release_port_1455(AgentAccounts& service) {
  auto ids = service.pending().matching(
      [](const PendingLogin& login) { return login_holds_port(login, 1455); });
  for (const auto& id : ids) cancel_login(service, id);
}

std::expected<fs::path, std::error_code> sign_in_home(const fs::path& data_dir,
                                                      const std::string& login_id) {
  auto root = stores::accounts_dir(data_dir);
  if (!root) return std::unexpected(root.error());
  fs::path home = *root / (".login-" + login_id);
  if (auto made = create_private_dir(home); !made) return std::unexpected(made.error());
  return home;
}

namespace {

// Overwrites a regular file with zero bytes over its whole length; skipped when it cannot be
// opened or written.
void zero_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    static const char zeros[4096] = {};
    off_t left = st.st_size;
    bool ok = true;
    while (left > 0 && ok) {
      auto chunk = static_cast<std::size_t>(std::min<off_t>(left, sizeof zeros));
      auto n = ::write(fd, zeros, chunk);
      ok = n > 0;
      if (ok) left -= n;
    }
    ::fsync(fd);
  }
  ::close(fd);
}

}  // namespace

void remove_sign_in_home(const fs::path& home) {
  std::error_code ec;
  // A crashed or cancelled sign-in's fresh credentials are zeroed before the files go.
  if (fs::is_regular_file(fs::symlink_status(home, ec))) {
    zero_file(home);
  } else {
    for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) zero_file(it->path());
    }
  }
  std::error_code removed;
  fs::remove_all(home, removed);
  if (removed && removed != std::errc::no_such_file_or_directory)
    spdlog::warn("could not remove a sign-in home dir={} error={}", home.string(),
                 removed.message());
}

namespace {

std::optional<fs::path> ensure_script(const fs::path& folder, std::string_view name,
                                      std::string_view content) {
  if (auto made = create_private_dir(folder); !made) return std::nullopt;
  const fs::path path = folder / std::string(name);
  auto current = stores::read_bytes(path);
  if (!(current && *current && **current == content)) {
    if (!stores::write_file_atomic(path, content, true)) return std::nullopt;
  }
  if (::chmod(path.c_str(), 0700) != 0) return std::nullopt;
  return path;
}

}  // namespace

std::optional<fs::path> ensure_noop_browser(const fs::path& folder) {
  return ensure_script(folder, ".noop-browser", "#!/bin/sh\nexit 0\n");
}

std::optional<fs::path> ensure_record_browser(const fs::path& folder) {
  return ensure_script(folder, ".record-browser",
                       "#!/bin/sh\numask 077\n[ -n \"$ROVEDIZI_LOGIN_URL_FILE\" ] && printf "
                       "'%s\\n' \"$1\" >> \"$ROVEDIZI_LOGIN_URL_FILE\"\nexit 0\n");
}

bool is_https_on_hosts(const boost::urls::url_view& url,
                       std::span<const std::string_view> domains) {
  if (url.scheme() != "https" || url.has_userinfo() || url.has_port()) return false;
  std::string host = util::ascii_lower(url.host());
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (auto domain : domains) {
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.'))
      return true;
  }
  return false;
}

namespace {
// The ASCII punctuation a URL may hold as it is (letters, digits and "-._~" are kept anyway).
constexpr std::string_view kUrlPunctuation = "!#$%&()*+,/:;=?@[\\]^`{|}";
}  // namespace

std::optional<std::string> find_url_on_hosts(std::string_view text,
                                             std::span<const std::string_view> domains) {
  const std::string clean = strip_terminal_escapes(text);
  std::size_t at = 0;
  while ((at = clean.find("https://", at)) != std::string::npos) {
    // A candidate ends at white space (Unicode's as well as ASCII's) or a quote or angle
    // bracket; other non-ASCII text, such as a name in a query, stays in it.
    std::size_t end = at;
    while (end < clean.size() && util::whitespace_length(clean, end) == 0 &&
           std::string_view("\"'<>").find(clean[end]) == std::string_view::npos)
      ++end;
    std::string candidate = clean.substr(at, end - at);
    const std::size_t length = candidate.size();
    while (!candidate.empty() &&
           std::string_view(".,;)]").find(candidate.back()) != std::string_view::npos)
      candidate.pop_back();
    // The URL reader takes ASCII only: the candidate is read with its other bytes
    // percent-encoded, and found as written.
    const auto readable = util::percent_encode_keeping(candidate, kUrlPunctuation);
    if (auto url = boost::urls::parse_absolute_uri(readable);
        url && is_https_on_hosts(*url, domains))
      return candidate;
    at += std::max<std::size_t>(length, 1);
  }
  return std::nullopt;
}

namespace {

std::optional<LiveLogin> login_from_home(HarnessKind harness, const fs::path& home,
                                         std::int64_t now_ms) {
  auto auth = stores::read_json_object(home / "auth.json");
  if (!auth) return std::nullopt;
  switch (harness::traits_of(harness).live_login) {
    case harness::LiveLogin::CodexAuth:
      return stores::parse_codex_auth(*auth);
    case harness::LiveLogin::CursorAuth:
      return stores::parse_cursor_auth(*auth, now_ms);
    case harness::LiveLogin::GrokHome:
      return stores::parse_grok_auth(*auth);
    default:
      return std::nullopt;
  }
}

AgentLoginPoll pending_answer(AgentAccounts& service, const std::string& id,
                              std::optional<std::string> message, std::optional<std::string> url,
                              const std::optional<std::string>& requester) {
  AgentLoginPoll poll;
  poll.status = rpc_types::LoginStatus::pending;
  if (message) poll.message = *message;
  if (url) {
    poll.url = *url;
    if (auto port = loopback_redirect_port(*url)) {
      poll.callbackPort = *port;
      if (requester && !service.relay().contains(id))
        service.relay().register_login(id, *port, *requester);
    }
  }
  return poll;
}

AgentLoginPoll failed(std::string message) {
  AgentLoginPoll poll;
  poll.status = rpc_types::LoginStatus::error;
  poll.message = harness::redact::redact_text(message);
  return poll;
}

AgentLoginPoll finished() {
  AgentLoginPoll poll;
  poll.status = rpc_types::LoginStatus::done;
  return poll;
}

}  // namespace

asio::awaitable<std::expected<AgentLoginPoll, LoginError>> poll_login(AgentAccountsPtr service,
                                                                      std::string login_id) {
  prune_expired_logins(*service);
  auto found = service->pending().find(login_id);
  if (!found) co_return std::unexpected(LoginError::of(LoginError::Case::Expired));
  if (auto* task = std::get_if<TaskLogin>(&*found)) {
    TaskLoginProgress progress;
    {
      std::lock_guard lock(task->progress->mutex);
      progress = task->progress->value;
    }
    if (progress.outcome == TaskLoginProgress::Outcome::done) {
      take(*service, login_id);
      co_return finished();
    }
    if (progress.outcome == TaskLoginProgress::Outcome::failed) {
      take(*service, login_id);
      co_return failed(progress.failure);
    }
    co_return pending_answer(*service, login_id, progress.message, progress.url,
                             progress.requester_device_id);
  }
  if (std::holds_alternative<PasteCodeLogin>(*found)) co_return AgentLoginPoll{};
  auto program = std::get<ProgramLogin>(*found);
  std::optional<int> exit_status;
  bool running = true;
  {
    std::lock_guard lock(program.run->mutex);
    exit_status = program.run->exit_status;
    running = program.run->running;
  }
  if (!program.saves_own_login) {
    const auto home = program.home;
    const auto harness = program.harness;
    const auto now = service->now_ms();
    auto read = [home, harness, now] { return login_from_home(harness, home, now); };
    if (auto login = co_await util::run_blocking(read)) {
      // Import: saved as a slot, then made live when the program has none or holds it.
      auto storing = oauth::store_signed_in_login(service, harness, std::move(*login));
      if (auto stored = co_await std::move(storing); !stored)
        co_return std::unexpected(stored.error());
      cancel_login(*service, login_id);
      co_return finished();
    }
  }
  if (!running) {
    cancel_login(*service, login_id);
    if (program.saves_own_login && exit_status && WIFEXITED(*exit_status) &&
        WEXITSTATUS(*exit_status) == 0)
      co_return finished();
    if (exit_status && WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0)
      co_return failed("The sign-in finished without credentials.");
    std::string output;
    {
      std::lock_guard lock(program.run->mutex);
      output = program.run->output;
    }
    co_return failed(program_failure_text(output));
  }
  std::string output;
  {
    std::lock_guard lock(program.run->mutex);
    output = program.run->output;
  }
  std::optional<std::string> message;
  if (harness::traits_of(program.harness).sign_in_prints_code) {
    if (auto code = one_time_code(output)) message = "Enter the code " + *code + " when asked.";
  }
  std::optional<std::string> url;
  if (program.address_finder) url = program.address_finder(output);
  co_return pending_answer(*service, login_id, message, url, program.requester_device_id);
}

namespace {

LoginError unreachable(boost::system::error_code error) {
  return LoginError::because(LoginError::Case::CallbackUnreachable, std::error_code(error));
}

bool valid_callback_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > 8192) return false;
  if (!util::is_valid_utf8(path)) return false;
  for (std::size_t i = 0; i < path.size();) {
    char32_t cp = 0;
    const unsigned char c = static_cast<unsigned char>(path[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (n == 1) {
      cp = c;
    } else {
      cp = c & (0x7f >> n);
      for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(path[i + k]) & 0x3f);
    }
    i += n;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    if (util::is_whitespace(cp)) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<std::expected<RelayAgentLoginCallbackResult, LoginError>> relay_login_callback(
    AgentAccountsPtr service, std::string login_id, std::optional<std::string> requester,
    std::string path) {
  auto resolved = service->relay().handle_callback(requester, "agent-login:" + login_id);
  if (auto* error = std::get_if<preview::LoginRelayError>(&resolved))
    co_return std::unexpected(LoginError::because(LoginError::Case::RelayRefused, *error));
  if (!std::holds_alternative<std::uint16_t>(resolved))
    co_return std::unexpected(LoginError::of(LoginError::Case::NoCallbackWaiting));
  const std::uint16_t port = std::get<std::uint16_t>(resolved);
  if (!valid_callback_path(path))
    co_return std::unexpected(LoginError::of(LoginError::Case::NotCallbackPath));

  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto exchange = [](asio::any_io_executor ex, std::string target,
                     std::uint16_t p) -> asio::awaitable<std::expected<std::string, LoginError>> {
    asio::ip::tcp::socket socket(ex);
    boost::system::error_code ec;
    for (const char* host : {"127.0.0.1", "::1"}) {
      socket = asio::ip::tcp::socket(ex);
      co_await socket.async_connect({asio::ip::make_address(host), p},
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;
    }
    if (ec) co_return std::unexpected(unreachable(ec));
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: localhost:" + std::to_string(p) +
                                "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(unreachable(ec));
    std::string reply;
    char buffer[4096];
    while (reply.find("\r\n\r\n") == std::string::npos && reply.size() < 65536) {
      auto n = co_await socket.async_read_some(asio::buffer(buffer),
                                               asio::redirect_error(asio::use_awaitable, ec));
      reply.append(buffer, n);
      if (ec == asio::error::eof) break;
      if (ec) co_return std::unexpected(unreachable(ec));
    }
    co_return reply;
  };
  asio::steady_timer timer(executor, std::chrono::seconds(20));
  auto outcome = co_await (exchange(executor, path, port) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1)
    co_return std::unexpected(LoginError::of(LoginError::Case::CallbackSilent));
  auto reply = std::get<0>(std::move(outcome));
  if (!reply) co_return std::unexpected(reply.error());
  const std::string text = util::utf8_lossy(*reply);
  RelayAgentLoginCallbackResult result;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (first) {
      first = false;
      auto sp = line.find_first_of(" \t");
      if (sp != std::string_view::npos) {
        auto rest = line.substr(line.find_first_not_of(" \t", sp) == std::string_view::npos
                                    ? line.size()
                                    : line.find_first_not_of(" \t", sp));
        auto word = rest.substr(0, rest.find_first_of(" \t\r"));
        if (word.starts_with('+')) word.remove_prefix(1);
        unsigned value = 0;
        auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (!word.empty() && ec == std::errc() && p == word.data() + word.size() && value <= 65535)
          result.status = static_cast<std::uint16_t>(value);
      }
    }
    if (!result.location) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string name = util::ascii_lower(util::trim_ascii(line.substr(0, colon)));
        if (name == "location")
          result.location = std::string(util::trim_ascii(line.substr(colon + 1)));
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  co_return result;
}

}  // namespace rovedizi::agent_accounts
