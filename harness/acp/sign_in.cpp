/*
 * Runs a one-off agent sign-in: a child process is started, driven over JSON-RPC through
 * `initialize` and `authenticate`, and then terminated. Control goes from `run_sign_in` to
 * `run_sign_in_exchange`, which races the request pair against a deadline while helper tasks drain
 * stderr and answer the agent's own requests. Text from both output streams ends up in copies of
 * one LinkCapture, whose shared flag lets a single link through. The exchange takes its command
 * and settings ready made and does not call the blocking resolver or settings reader itself.
 */
#include "harness/acp/sign_in.h"

#include <span>

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "harness/acp/session.h"
#include "harness/executable/version_probe.h"
#include "harness/jsonrpc/peer.h"
#include "harness/redact/redact_text.h"
#include "process/owned_child.h"
#include "process/spawn.h"
#include "util/blocking.h"
#include "util/hjson.h"
#include "util/read_file.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::acp {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

HarnessResult<CliCommand> resolve_sign_in_command(
    const AcpAgentSpec& spec, const std::optional<fs::path>& explicit_executable,
    const util::EnvLookup& env) {
  auto resolved = resolve_agent_command(spec, explicit_executable, env);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto* cli = std::get_if<CliCommand>(&*resolved)) return std::move(*cli);
  // The managed archive server signs in like a program of its own.
  if (auto* server = std::get_if<ArchiveServerCommand>(&*resolved))
    return CliCommand{std::move(server->program), std::move(server->args)};
  // The managed npm adapter runs no sign-in of its own.
  return std::unexpected(HarnessError::binary_not_found(spec.install_hint));
}

std::optional<std::string> extract_auth_url(std::string_view text) {
  const auto https = text.find("https://");
  const auto http = text.find("http://");
  const auto start = std::min(https, http);
  if (start == std::string_view::npos) return std::nullopt;
  // The cast in the scan below matters: std::isspace is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  auto end = start;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  std::string_view link = text.substr(start, end - start);
  while (!link.empty() && std::string_view(".,;)]}").find(link.back()) != std::string_view::npos)
    link.remove_suffix(1);
  auto parsed = boost::urls::parse_absolute_uri(link);
  // An http(s) URL names a host.
  if (!parsed || parsed->encoded_host().empty()) return std::nullopt;
  // `parsed` is only a view into the caller's text; normalizing edits the URL, so it needs a copy
  // that owns its buffer.
  boost::urls::url url(*parsed);
  url.normalize();
  return std::string(url.buffer());
}

namespace {

using SettingsCase = AuthSettingsError::Case;

// Leaves `code` and `hjson` at their defaults, so it suits only the cases whose text needs nothing
// beyond the file path.
std::unexpected<AuthSettingsError> refused(SettingsCase which, const fs::path& file) {
  return std::unexpected(AuthSettingsError{which, file});
}

}  // namespace

std::string to_string(const AuthSettingsError& error) {
  const std::string parse = "could not parse Antigravity auth settings at " + error.file.string();
  switch (error.which) {
    case SettingsCase::Unreadable:
      return "could not read Antigravity auth settings at " + error.file.string() + ": " +
             error.code.message();
    case SettingsCase::NotHjson:
      return parse + ": " + util::to_string(error.hjson);
    case SettingsCase::NotObject:
      return parse + ": expected an object";
    case SettingsCase::AuthNotObject:
      return parse + ": auth: expected an object";
    case SettingsCase::TypeNotString:
      return parse + ": auth.type: expected a string";
  }
  // Reached only if `which` holds a value outside the enumerators.
  return parse;
}

HarnessResult<std::optional<AntigravityAuthSettings>> read_antigravity_auth_settings(
    const fs::path& file) {
  auto read = read_auth_settings(file);
  if (!read)
    return std::unexpected(HarnessError::protocol({}, util::KeptError(std::move(read.error()))));
  return std::move(*read);
}

std::expected<std::optional<AntigravityAuthSettings>, AuthSettingsError> read_auth_settings(
    const fs::path& file) {
  auto read = util::read_file(file);
  // A missing file means "nothing configured" and is no error. Any other read failure, such as the
  // path being a directory, is reported with the system's error code.
  if (!read && read.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!read)
    return std::unexpected(AuthSettingsError{SettingsCase::Unreadable, file, read.error()});
  const std::string& text = *read;
  // The fields of the shape read, "auth" and its "type", may each be given once.
  const auto shape_field = [](std::span<const std::string> path, std::string_view key) {
    // `path` holds the enclosing keys: the root's `auth` comes with an empty path, its `type` with
    // the path ["auth"]. For other keys this is false, so a repeated `x` at the root is not
    // reported as a duplicate.
    return (path.empty() && key == "auth") ||
           (path.size() == 1 && path[0] == "auth" && key == "type");
  };
  auto parsed = util::hjson_parse(text, shape_field);
  // A duplicate found by the first parse is final: the retry is skipped and the reported position
  // is already that of the file.
  if (parsed || parsed.error().fault != util::HjsonError::Fault::DuplicateField) {
    if (!parsed || !parsed->is_object()) {
      // Hjson allows the root object's braces to be left out (the text alone may then read as
      // one quoteless string).
      auto braced = util::hjson_parse("{\n" + text + "\n}", shape_field);
      // Order of preference: an object read with braces added, then a duplicate found that way,
      // then "not an object" if the plain text did parse. Otherwise the first parse's error stays,
      // so its position refers to the text as written. `[1]` parses alone as an array but not
      // inside braces, hence NotObject.
      if (braced && braced->is_object()) {
        parsed = std::move(braced);
      } else if (!braced && braced.error().fault == util::HjsonError::Fault::DuplicateField) {
        parsed = std::move(braced);
        parsed.error().line -= 1;  // the brace's own line
      } else if (parsed) {
        return refused(SettingsCase::NotObject, file);
      }
    }
  }
  if (!parsed)
    return std::unexpected(
        AuthSettingsError{SettingsCase::NotHjson, file, {}, std::move(parsed.error())});
  const auto* auth = parsed->as_object().if_contains("auth");
  if (!auth || auth->is_null()) return std::nullopt;
  if (!auth->is_object()) return refused(SettingsCase::AuthNotObject, file);
  const auto* type = auth->as_object().if_contains("type");
  if (!type || type->is_null()) return std::nullopt;
  if (!type->is_string()) return refused(SettingsCase::TypeNotString, file);
  std::string raw(type->as_string());
  if (raw.empty()) return std::nullopt;
  AntigravityAuthSettings settings;
  // `method` is the id compared with what the server advertises, while `raw_type` keeps the file's
  // own word for error messages. The copy into `method` has to come before `raw` is moved away.
  settings.method = raw == "vertex-ai" ? "agent-platform" : raw;
  settings.raw_type = std::move(raw);
  return settings;
}

HarnessResult<std::string> pick_auth_method(
    std::string_view display_name, const json::object& initialize_result,
    const std::optional<std::string>& default_method,
    const std::optional<AntigravityAuthSettings>& settings) {
  std::vector<std::string> ids;
  // A missing or non-array `authMethods` leaves the list empty, so the choice is then refused with
  // no ids listed. Entries without a string `id` are skipped.
  if (const auto* methods = initialize_result.if_contains("authMethods");
      methods && methods->is_array()) {
    for (const auto& m : methods->as_array()) {
      const auto* id = m.is_object() ? m.as_object().if_contains("id") : nullptr;
      if (id && id->is_string()) ids.emplace_back(id->as_string());
    }
  }
  // Settings win over the default. A configured method the server does not advertise is an error;
  // there is no fallback to the default, even if that one is advertised.
  const std::string wanted = settings ? settings->method : default_method.value_or("");
  if (std::find(ids.begin(), ids.end(), wanted) != ids.end()) return wanted;
  std::string listed;
  for (const auto& id : ids) listed += (listed.empty() ? "" : ", ") + id;
  return std::unexpected(HarnessError::protocol(
      std::string(display_name) + "'s " + (settings ? "configured" : "default") + " auth method " +
      (settings ? settings->raw_type : wanted) +
      " is not advertised by the server; available methods: " + listed));
}

bool LinkCapture::offer(std::string_view text) const {
  auto link = extract_auth_url(text);
  if (!link) return false;
  if (filter && !filter(*link)) return false;
  // The exchange is atomic, so of several offers through copies only one sees false and stores its
  // link. It must come after the filter, or a rejected link would use up the flag.
  if (seen->exchange(true)) return false;
  if (store) store(std::move(*link));
  return true;
}

asio::awaitable<void> read_sign_in_stderr(LossyLines lines, LinkCapture capture) {
  for (;;) {
    auto reading = lines.next_line();
    auto line = co_await std::move(reading);
    // Both a failed read and the end of the stream finish the loop quietly; neither makes the
    // sign-in fail.
    if (!line || !*line) break;
    // The log gets the redacted text but the capture gets the original line, so redaction cannot
    // alter the link.
    spdlog::debug("sign-in stderr: {}", redact::redact_text(**line));
    capture.offer(**line);
  }
}

namespace {

// Answers what the agent asks while a request waits: permissions granted unless they name a
// session (a sign-in has none), the rest refused.
asio::awaitable<void> serve_agent(jsonrpc::JsonRpcPeer peer, jsonrpc::PeerReceiver incoming) {
  for (;;) {
    auto next = incoming.next();
    auto message = co_await std::move(next);
    if (!message || message->kind == jsonrpc::PeerMessage::Kind::Closed) break;
    if (message->kind == jsonrpc::PeerMessage::Kind::Request)
      answer_setup_traffic(peer, *message, std::nullopt, true);
  }
}

// Parameters are taken by value so that they live in the coroutine frame. Each failure returns at
// once, so `authenticate` is sent only after a method has been agreed.
asio::awaitable<HarnessResult<void>> exchange_with(
    jsonrpc::JsonRpcPeer peer, HarnessKind kind, std::string display_name,
    std::string method_default, std::optional<AntigravityAuthSettings> settings) {
  auto initializing = jsonrpc::request(peer, "initialize", json::value(initialize_params(kind)));
  auto init = co_await std::move(initializing);
  if (!init) co_return std::unexpected(init.error());
  const json::object empty;
  // An `initialize` result that is not an object counts as one advertising nothing, which gives
  // the method error rather than a crash.
  auto method = pick_auth_method(display_name, init->is_object() ? init->as_object() : empty,
                                 method_default, settings);
  if (!method) co_return std::unexpected(method.error());
  json::object params{{"methodId", *method}};
  auto authenticating = jsonrpc::request(peer, "authenticate", json::value(std::move(params)));
  auto authed = co_await std::move(authenticating);
  if (!authed) co_return std::unexpected(authed.error());
  co_return HarnessResult<void>{};
}

}  // namespace

asio::awaitable<HarnessResult<void>> run_sign_in_exchange(SignInExchange exchange) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  const auto& spec = exchange.spec;
  // Checked before anything is spawned, so an agent without a method never starts.
  auto method = exchange.auth_method ? exchange.auth_method : spec.default_auth_method;
  if (!method)
    co_return std::unexpected(
        HarnessError::protocol(spec.family.display_name + " has no sign-in flow"));
  auto& command = exchange.command;
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  // With a group of its own, the agent can be stopped together with the processes it started.
  command.new_process_group = true;
  auto spawned = process::spawn_process(command);
  if (!spawned) {
    // The lambda runs on the blocking pool because it touches the file system, so it owns copies
    // of what it needs. The working directory is checked first, since a missing one can give the
    // same "no such file" error as a missing program.
    const auto cwd = command.cwd;
    const fs::path program = command.program;
    const auto error = spawned.error();
    auto describe = [cwd, program, error]() -> HarnessError {
      std::error_code ec;
      if (cwd && !fs::is_directory(*cwd, ec)) return HarnessError::missing_working_directory(*cwd);
      if (error == std::errc::no_such_file_or_directory)
        return HarnessError::binary_not_found(executable::describe_version(program));
      return HarnessError::io(error);
    };
    auto described = co_await util::run_blocking(describe);
    co_return std::unexpected(std::move(described));
  }
  // Ownership is taken before the pipe check, so the early return below does not leave the process
  // without an owner.
  auto child = process::OwnedChild::from_spawned(executor, *spawned);
  if (!spawned->stdin_pipe.valid() || !spawned->stdout_pipe.valid())
    co_return std::unexpected(HarnessError::protocol("agent child has no stdio"));
  const LinkCapture link = exchange.link;
  auto [peer, incoming] =
      jsonrpc::spawn_peer(executor, std::move(spawned->stdin_pipe), std::move(spawned->stdout_pipe),
                          [link](std::string rest) { link.offer(rest); });
  util::TaskTracker helpers(executor);
  if (spawned->stderr_pipe.valid())
    helpers.spawn(read_sign_in_stderr(LossyLines(executor, spawned->stderr_pipe.release()), link),
                  "acp sign-in stderr");
  // Has to run beside the exchange: an agent that waits for a permission answer before replying to
  // `authenticate` would otherwise sit until the deadline.
  helpers.spawn(serve_agent(peer, std::move(incoming)), "acp sign-in requests");

  asio::steady_timer deadline(executor, exchange.limit);
  auto body =
      exchange_with(peer, spec.family.kind, spec.family.display_name, *method, exchange.settings);
  // The first side to finish cancels the other; index 0 is the exchange and index 1 the timer. An
  // exchange that returns an error has also finished, so a refusal ends the race at once. as_tuple
  // makes the timer hand back its error code instead of throwing.
  auto race = std::move(body) || deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await std::move(race);
  // The agent goes in every case, with whatever it started.
  auto stopping = child.terminate({}, exchange.grace);
  co_await std::move(stopping);
  jsonrpc::stop(peer);
  helpers.cancel();
  if (raced.index() == 1) {
    // The cast truncates: the default 330,000 ms reads as 5 minutes, and 1,500 ms as 0.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(exchange.limit).count();
    co_return std::unexpected(HarnessError::protocol(spec.family.display_name +
                                                     " sign-in did not finish within " +
                                                     std::to_string(minutes) + " minutes"));
  }
  co_return std::get<0>(std::move(raced));
}

// The outer optional is empty when the kind has no ACP spec; an inner error means that it has one
// but no program could be resolved.
std::optional<HarnessResult<AcpSignInProgram>> sign_in_program(HarnessKind kind,
                                                               const util::EnvLookup& env) {
  auto spec = spec_for(kind);
  if (!spec) return std::nullopt;
  auto resolved = resolve_sign_in_command(*spec, std::nullopt, env);
  if (!resolved) return std::unexpected(resolved.error());
  return AcpSignInProgram{std::move(resolved->program), std::move(resolved->args),
                          spec->args.size()};
}

asio::awaitable<HarnessResult<void>> run_sign_in(AcpSignInRun run) {
  auto spec = spec_for(run.kind);
  if (!spec)
    co_return std::unexpected(
        HarnessError::protocol(std::string(run.kind.member_name()) + " has no sign-in flow"));
  // A new exchange makes its own `seen` flag, so a link taken in an earlier run does not block
  // this one.
  SignInExchange exchange{std::move(*spec), std::move(run.command)};
  exchange.auth_method = std::move(run.auth_method);
  exchange.settings = std::move(run.settings);
  exchange.link.filter = std::move(run.link_filter);
  exchange.link.store = std::move(run.link_store);
  auto running = run_sign_in_exchange(std::move(exchange));
  co_return co_await std::move(running);
}

}  // namespace rovedizi::harness::acp
