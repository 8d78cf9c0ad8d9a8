/*
 * Keeps unfinished sign-ins in one table keyed by login id and picks the useful parts out of what
 * they print. An attempt is inserted when its flow starts, read or changed in place while it runs,
 * and taken out once, when it ends. The table's mutex covers the map alone, so copies handed out
 * still share their progress and output objects. The text readers below hold no state; both the
 * failure reader and the code reader strip terminal escapes before judging a line.
 */
#include "engine/accounts/agent_accounts/logins/pending.h"

#include <boost/url/parse.hpp>

#include "harness/families/seed_families.h"
#include "process/owned_child.h"
#include "util/ascii.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace rovedizi::agent_accounts {

// Defined here because the header only forward-declares OwnedChild, and destroying the unique_ptr
// needs its full type.
ProgramRun::~ProgramRun() = default;

std::chrono::steady_clock::time_point created_at(const PendingLogin& login) {
  // Compiles only while every alternative of the variant has a created_at member.
  return std::visit([](const auto& l) { return l.created_at; }, login);
}

// An attempt without a callback port matches no number, since an empty optional equals no value.
// Programs record no port, so Codex's fixed 1455 is assumed for them.
bool login_holds_port(const PendingLogin& login, std::uint16_t port) {
  if (const auto* task = std::get_if<TaskLogin>(&login)) return task->callback_port == port;
  if (const auto* program = std::get_if<ProgramLogin>(&login))
    return harness::traits_of(program->harness).sign_in == harness::SignIn::CodexProgram &&
           port == 1455;
  return false;
}

void PendingLogins::insert(const std::string& id, PendingLogin login) {
  std::lock_guard lock(mutex_);
  logins_.insert_or_assign(id, std::move(login));
}

// Finding and erasing happen under one lock, so of two callers racing for an id only one gets the
// attempt.
std::optional<PendingLogin> PendingLogins::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = logins_.find(id);
  if (it == logins_.end()) return std::nullopt;
  PendingLogin login = std::move(it->second);
  logins_.erase(it);
  return login;
}

std::optional<PendingLogin> PendingLogins::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = logins_.find(id);
  if (it == logins_.end()) return std::nullopt;
  // The plain fields are a snapshot and may be stale at once; decisions that depend on them belong
  // in update().
  return it->second;
}

bool PendingLogins::update(const std::string& id,
                           const std::function<void(PendingLogin&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = logins_.find(id);
  if (it == logins_.end()) return false;
  // The mutex is not recursive: a change that calls back into this table would deadlock.
  change(it->second);
  return true;
}

std::vector<std::string> PendingLogins::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, login] : logins_) out.push_back(id);
  return out;
}

std::vector<std::string> PendingLogins::expired(std::chrono::steady_clock::time_point now) const {
  return matching([now](const PendingLogin& login) {
    // Strictly greater: an attempt exactly 900 s old is still alive.
    return now - created_at(login) > std::chrono::steady_clock::duration(kLoginLifetime);
  });
}

// Returns ids instead of acting on them, so the caller can take() each one after the lock is
// released.
std::vector<std::string> PendingLogins::matching(
    const std::function<bool(const PendingLogin&)>& test) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, login] : logins_)
    if (test(login)) out.push_back(id);
  return out;
}

std::optional<std::uint16_t> loopback_redirect_port(std::string_view address) {
  auto url = boost::urls::parse_uri_reference(address);
  if (!url) return std::nullopt;
  for (const auto& param : url->params()) {
    // Only the first redirect_uri counts; if it is unusable, the answer is none even when a later
    // one would do.
    if (param.key != "redirect_uri") continue;
    if (!param.has_value) return std::nullopt;
    auto redirect = boost::urls::parse_absolute_uri(param.value);
    if (!redirect) return std::nullopt;
    if (redirect->scheme() != "http" || !redirect->has_port()) return std::nullopt;
    const std::string host(redirect->encoded_host_and_port().substr(
        0, redirect->encoded_host_and_port().size() - redirect->port().size() - 1));
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return std::nullopt;
    auto number = redirect->port_number();
    if (number == 0) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      out += text[i++];
      continue;
    }
    // A lone escape at the very end is dropped.
    if (i + 1 >= text.size()) break;
    const char next = text[i + 1];
    if (next == '[') {
      // Parameter bytes lie below 0x40, so in ESC [31m the scan passes "31" and ends at "m". An
      // unterminated sequence swallows the rest of the text.
      std::size_t j = i + 2;
      while (j < text.size() && !(static_cast<unsigned char>(text[j]) >= 0x40 &&
                                  static_cast<unsigned char>(text[j]) <= 0x7e))
        ++j;
      i = j < text.size() ? j + 1 : j;
    } else if (next == ']') {
      std::size_t j = i + 2;
      while (j < text.size()) {
        if (text[j] == '\x07') {
          ++j;
          break;
        }
        if (text[j] == '\x1b') {
          // The character after it goes too, all of its bytes.
          j += j + 1 < text.size() ? 1 + util::decode_at(text, j + 1).length : 1;
          break;
        }
        ++j;
      }
      i = j;
    } else {
      // Both go: the escape and the whole character after it.
      i += 1 + util::decode_at(text, i + 1).length;
    }
  }
  return out;
}

namespace {

// A final newline adds no empty line, but blank lines in between are kept, as is a carriage
// return.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Requiring a digit or dash keeps plain capitals out: "ABCDEF" is refused, "AB12" accepted.
bool plausible_code(std::string_view code) {
  code = util::trim_ascii(code);
  if (code.size() < 4 || code.size() > 16 || code.front() == '-') return false;
  bool digit_or_dash = false;
  for (char c : code) {
    if (!(util::is_ascii_upper(c) || util::is_ascii_digit(c) || c == '-')) return false;
    if (c == '-' || util::is_ascii_digit(c)) digit_or_dash = true;
  }
  return digit_or_dash;
}

}  // namespace

std::string program_failure_text(std::string_view output) {
  for (auto line : lines_of(output)) {
    auto trimmed = util::trim_ascii(line);
    if (trimmed.empty() || trimmed.front() != '{') continue;
    auto parsed = util::json_parse(trimmed);
    if (!parsed || !parsed->is_object()) continue;
    const auto& o = parsed->get_object();
    const auto* ev = o.if_contains("ev");
    if (!ev || !ev->is_string() || ev->get_string() != "fatal") continue;
    const auto* message = o.if_contains("message");
    if (message && message->is_string()) return std::string(message->get_string());
    // A fatal event without a text message ends the search, and the last printed line is used
    // instead.
    break;
  }
  const std::string stripped = strip_terminal_escapes(output);
  auto whole = util::trim_ascii(stripped);
  if (whole.empty()) return "sign-in failed";
  auto lines = lines_of(whole);
  auto last = util::trim_ascii(lines.back());
  if (last.empty()) return "sign-in failed";
  return std::string(last);
}

std::optional<std::string> one_time_code(std::string_view output) {
  const std::string stripped = strip_terminal_escapes(output);
  auto lines = lines_of(stripped);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lowering ASCII keeps byte positions, so an offset found here also fits the original line,
    // whose case the code check needs.
    std::string lower = util::ascii_lower(lines[i]);
    if (auto at = lower.find("code"); at != std::string::npos) {
      std::string_view rest = std::string_view(lines[i]).substr(at + 4);
      while (!rest.empty() && (rest.front() == ':' || rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
      auto word = rest.substr(0, rest.find_first_of(" \t\r\n"));
      if (plausible_code(word)) return std::string(util::trim_ascii(word));
      std::string_view trailing = util::trim_ascii(lower);
      // The next line is consulted only after a prompt: a line ending in "code:" or containing
      // "enter".
      if (!trailing.ends_with("code:") && lower.find("enter") == std::string::npos) continue;
    } else if (lower.find("enter") == std::string::npos) {
      continue;
    }
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      auto next = util::trim_ascii(lines[j]);
      if (next.empty()) continue;
      if (plausible_code(next)) return std::string(next);
      // Only the first non-blank line after a prompt is tried; the outer loop then goes on from
      // the line after the prompt.
      break;
    }
  }
  return std::nullopt;
}

}  // namespace rovedizi::agent_accounts
