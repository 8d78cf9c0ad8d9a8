#pragma once

// The one error type of the agent adapters: executable discovery, installs, model and command
// discovery and every adapter's session code. Each case has one fixed display text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "util/http/types.h"
#include "util/json_read.h"
#include "util/kept_error.h"

namespace rovedizi::harness {

// How a model discovery failed; the word is what the application sees.
enum class DiscoveryFailureKind : std::uint8_t {
  Timeout = 0,            // "timeout"
  Failed = 1,             // "failed"
  MissingExecutable = 2,  // "missing_executable"
  AuthRequired = 3,       // "auth_required"
};

std::string_view discovery_failure_word(DiscoveryFailureKind kind);

class HarnessError {
 public:
  struct BinaryNotFound {
    std::string message;
  };
  // An error answer of a JSON-RPC peer: its "code" when that is an integer, and the text of
  // its "error" member (message, " (code N)", ": " data), which adapters' classifiers read.
  struct PeerReply {
    std::optional<std::int64_t> code;
    std::string text;
  };
  // The lower failure a protocol error comes from, kept whole: the system's error, the JSON
  // reader's, the HTTP client's, or another module's error value.
  using ProtocolCause = std::variant<std::monostate, std::error_code, util::JsonReadError,
                                     util::http::Failure, util::KeptError>;
  struct Protocol {
    std::string message;
    std::optional<PeerReply> reply;  // set when the peer answered the request with an error
    bool peer_gone = false;          // the peer's process ended before it answered
    ProtocolCause cause = {};
    // The message, then the cause's text after ": " (the cause's text alone without a message).
    std::string text() const;
  };
  struct AdapterInstall {
    std::string message;
    std::error_code error = {};  // the system's error, when that is the reason
    // The HTTP client's failure, when a download of the install failed.
    std::optional<util::http::Failure> download = std::nullopt;
    // The system's error text, else the message, then the download's failure after ": ".
    std::string text() const;
  };
  struct ModelDiscovery {
    DiscoveryFailureKind kind;
    std::string message;
  };
  struct Io {
    std::error_code error;
    // The error's own description when it has one; the system's text of `error` otherwise.
    std::string text = {};
    // `text` when set, else the system's description of `error`.
    std::string description() const { return text.empty() ? error.message() : text; }
  };
  struct Other {
    std::string message;
  };
  using Case = std::variant<BinaryNotFound, Protocol, AdapterInstall, ModelDiscovery, Io, Other>;

  HarnessError(Case value) : value_(std::move(value)) {}

  static HarnessError binary_not_found(std::string message);
  static HarnessError protocol(std::string message);
  // A failure of `context` (may be empty) that a lower error caused.
  static HarnessError protocol(std::string context, ProtocolCause cause);
  // A peer's error answer to `message`'s request; `message` already holds the reply's text.
  static HarnessError protocol_reply(std::string message, PeerReply reply);
  // A request the peer never answered because its process ended or its input closed; the
  // cause, when given, says which.
  static HarnessError peer_gone(std::string context, ProtocolCause cause = {});
  static HarnessError adapter_install(std::string message);
  // An install the system refused, such as a child that could not be started.
  static HarnessError adapter_install(std::error_code error);
  // An install whose download of `context` (the archive and its address) failed.
  static HarnessError adapter_install(std::string context, util::http::Failure download);
  static HarnessError model_discovery(DiscoveryFailureKind kind, std::string message);
  static HarnessError io(std::error_code error);
  static HarnessError other(std::string message);
  // A spawn that failed because its working directory is not there: the I/O error
  // "working directory {} does not exist".
  static HarnessError missing_working_directory(std::string_view directory);

  const Case& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  // The peer's error answer behind a protocol error, when there is one.
  const PeerReply* peer_reply() const;

  // The display text: "harness binary not found: {}", "harness protocol error: {}",
  // "adapter install failed: {}", "model discovery {word}: {}", "io: {system text}", "{}".
  std::string to_string() const;

 private:
  Case value_;
};

// Sorts a model-discovery failure into one of the four kinds (first rule that matches wins):
// a missing binary, the kind a discovery error carries, not-found and timed-out I/O errors,
// then words and phrases of the lower-cased display text.
DiscoveryFailureKind classify_discovery_error(const HarnessError& error);

}  // namespace rovedizi::harness
