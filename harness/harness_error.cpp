/*
 * Builds each adapter error as one case of a variant, renders its display text, and sorts
 * model-discovery failures into four kinds. The factories fill the case structs by position,
 * `to_string` puts a case's fixed prefix before its text, and `classify_discovery_error` reads
 * that same text once the case and its error code have not decided. The wording of prefixes and
 * messages therefore affects the classification, not just the display.
 */
#include "harness/harness_error.h"
#include "util/ascii.h"
#include "util/overloaded.h"

#include <array>
#include <cctype>

namespace rovedizi::harness {
namespace {

using util::Overloaded;

// Programs' and servers' wording of why a discovery failed, compared lower-cased.
constexpr std::string_view kMissingWords[] = {"enoent", "harness binary not found",
                                              "no such file or directory"};
// The text is lower-cased before the search, so an entry with a capital letter would never match.
// "Missing API key" is found through "api key".
constexpr std::string_view kAuthWords[] = {
    "not logged in", "authentication", "unauthenticated", "not authenticated",
    "unauthorized",  "auth_required",  "api key"};
constexpr std::string_view kTimeoutWords[] = {"timeout", "timed out", "deadline has elapsed",
                                              "did not complete within"};

// True when a maximal run of ASCII letters and digits equals `word`.
bool has_word(std::string_view text, std::string_view word) {
  // Each pass skips separators, then takes one run: "status=403." gives "status" and "403", so
  // "403" matches, while "4031" is a single longer run and does not.
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing separators leave an empty run at the end of the text; the length check keeps it
    // from counting as a word.
    if (i > start && text.substr(start, i - start) == word) return true;
  }
  return false;
}

}  // namespace

std::string_view discovery_failure_word(DiscoveryFailureKind kind) {
  // Indexed by the enumerator's number, so the order must follow `DiscoveryFailureKind`; a new
  // kind needs its word at the same position.
  static constexpr std::array<std::string_view, 4> kWords = {"timeout", "failed",
                                                             "missing_executable", "auth_required"};
  return kWords[static_cast<std::size_t>(kind)];
}

HarnessError HarnessError::binary_not_found(std::string message) {
  return HarnessError(BinaryNotFound{std::move(message)});
}
HarnessError HarnessError::protocol(std::string message) {
  return HarnessError(Protocol{std::move(message), std::nullopt});
}
HarnessError HarnessError::protocol(std::string context, ProtocolCause cause) {
  // `false` stands for `peer_gone`: a lower error alone does not say that the peer's process
  // ended.
  return HarnessError(Protocol{std::move(context), std::nullopt, false, std::move(cause)});
}
HarnessError HarnessError::protocol_reply(std::string message, PeerReply reply) {
  return HarnessError(Protocol{std::move(message), std::move(reply)});
}
HarnessError HarnessError::peer_gone(std::string context, ProtocolCause cause) {
  return HarnessError(Protocol{std::move(context), std::nullopt, true, std::move(cause)});
}
std::string HarnessError::Protocol::text() const {
  // A visitor must take every alternative of `ProtocolCause`, so a new one does not compile until
  // it has its text here.
  const std::string lower = std::visit(Overloaded{
                                           [](std::monostate) { return std::string(); },
                                           [](const std::error_code& e) { return e.message(); },
                                           [](const util::JsonReadError& e) { return e.message; },
                                           [](const util::http::Failure& e) { return e.message; },
                                           [](const util::KeptError& e) { return e.display(); },
                                       },
                                       cause);
  // Without a cause the message stands alone, with no trailing ": ".
  if (std::holds_alternative<std::monostate>(cause)) return message;
  return message.empty() ? lower : message + ": " + lower;
}
// Points into this error, so the result is valid only while the error lives unchanged. Null for
// other cases and for a protocol error without a reply, which includes those `peer_gone` makes.
const HarnessError::PeerReply* HarnessError::peer_reply() const {
  const auto* protocol = as<Protocol>();
  return protocol && protocol->reply ? &*protocol->reply : nullptr;
}
HarnessError HarnessError::adapter_install(std::string message) {
  return HarnessError(AdapterInstall{std::move(message)});
}
HarnessError HarnessError::adapter_install(std::error_code error) {
  return HarnessError(AdapterInstall{{}, error});
}
HarnessError HarnessError::adapter_install(std::string context, util::http::Failure download) {
  return HarnessError(AdapterInstall{std::move(context), {}, std::move(download)});
}
std::string HarnessError::AdapterInstall::text() const {
  // A set system error wins over both the message and the download, neither of which is then
  // shown.
  if (error) return error.message();
  return download ? message + ": " + download->message : message;
}
HarnessError HarnessError::model_discovery(DiscoveryFailureKind kind, std::string message) {
  return HarnessError(ModelDiscovery{kind, std::move(message)});
}
HarnessError HarnessError::io(std::error_code error) {
  return HarnessError(Io{error});
}
HarnessError HarnessError::other(std::string message) {
  return HarnessError(Other{std::move(message)});
}

HarnessError HarnessError::missing_working_directory(std::string_view directory) {
  // The code is `not_a_directory` because `classify_discovery_error` takes
  // `no_such_file_or_directory` for a missing executable, and here the folder is missing, not the
  // program.
  return HarnessError(Io{std::make_error_code(std::errc::not_a_directory),
                         "working directory " + std::string(directory) + " does not exist"});
}

std::string HarnessError::to_string() const {
  // The "harness binary not found" prefix is also an entry of `kMissingWords`, so the text is
  // still recognised when another error carries it; change the two together.
  return std::visit(
      Overloaded{
          [](const BinaryNotFound& e) { return "harness binary not found: " + e.message; },
          [](const Protocol& e) { return "harness protocol error: " + e.text(); },
          [](const AdapterInstall& e) { return "adapter install failed: " + e.text(); },
          [](const ModelDiscovery& e) {
            return "model discovery " + std::string(discovery_failure_word(e.kind)) + ": " +
                   e.message;
          },
          [](const Io& e) { return "io: " + e.description(); },
          [](const Other& e) { return e.message; },
      },
      value_);
}

DiscoveryFailureKind classify_discovery_error(const HarnessError& error) {
  if (error.as<HarnessError::BinaryNotFound>()) return DiscoveryFailureKind::MissingExecutable;
  // A discovery error already carries its kind, so its message is never searched.
  if (auto* d = error.as<HarnessError::ModelDiscovery>()) return d->kind;
  if (auto* io = error.as<HarnessError::Io>()) {
    // Compared as a portable condition, so the system's own code for it matches too. I/O errors
    // with other codes go on to the text rules.
    if (io->error == std::errc::no_such_file_or_directory) {
      return DiscoveryFailureKind::MissingExecutable;
    }
    if (io->error == std::errc::timed_out) return DiscoveryFailureKind::Timeout;
  }
  const std::string text = util::ascii_lower(error.to_string());
  // Missing words come before the status codes and sign-in words: "spawn ENOENT and 401" is a
  // missing executable, not a sign-in problem.
  if (util::contains_any(text, kMissingWords)) return DiscoveryFailureKind::MissingExecutable;
  // Matched as whole words, so that longer numbers such as "4010" do not read as a refused
  // sign-in.
  if (has_word(text, "401") || has_word(text, "403")) return DiscoveryFailureKind::AuthRequired;
  if (util::contains_any(text, kAuthWords)) return DiscoveryFailureKind::AuthRequired;
  if (util::contains_any(text, kTimeoutWords)) return DiscoveryFailureKind::Timeout;
  return DiscoveryFailureKind::Failed;
}

}  // namespace rovedizi::harness
