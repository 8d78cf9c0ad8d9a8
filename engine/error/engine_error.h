#pragma once

// `EngineError`: the one error the engine core's operations return. Its cases, in order: Token,
// Doc, Journal, Store, Harness, Io, Call, Kept. It displays as a short prefix and the inner error
// ("store: ...", "io: ..."), except Token, Call and Kept, which show their text alone (a closed
// connection shows "connection closed").
//
// Call is a refusal of the call itself, of a kind a caller tells apart: its params, its right,
// what it names, the state it meets. engine/error/wire_form.h turns each kind into its RPC error.

#include <concepts>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "engine/error/debug_text.h"
#include "engine/error/inner_errors.h"
#include "engine/error/kept_error.h"

namespace rovedizi::engine {

struct EngineError {
  struct Token {
    AccessTokenError error;
  };
  struct Doc {
    crdt::DocError error;
  };
  struct Journal {
    JournalError error;
  };
  struct Store {
    StoreError error;
  };
  struct Harness {
    HarnessError error;
  };
  struct Io {
    std::error_code error;
  };
  struct Call {
    enum class Kind {
      BadParams,      // the params' content is refused; answered "bad params: " + text
      Refused,        // the caller or the state refuses the call
      NotFound,       // what the call names does not exist
      Busy,           // something else holds what the call needs
      Unavailable,    // the service the call needs is not running or not reachable
      Capability,     // a capability the call needs is missing; "capability error: " + text
      UnknownMethod,  // the method is not served here; the text is the method name
      Transport,      // a forwarded call's connection failed; "transport: " + text
      Closed,         // the connection closed before an answer; no text
    };
    Kind kind;
    std::string text;
  };
  // Another module's own error value, shown by its type. With a kind it reaches the caller as a
  // Call of that kind, with the value's text.
  struct Kept {
    KeptError error;
    std::optional<Call::Kind> kind;
  };

  std::variant<Token, Doc, Journal, Store, Harness, Io, Call, Kept> value;

  static EngineError token(AccessTokenError error) { return {Token{std::move(error)}}; }
  static EngineError doc(crdt::DocError error) { return {Doc{std::move(error)}}; }
  static EngineError journal(JournalError error) { return {Journal{std::move(error)}}; }
  static EngineError store(StoreError error) { return {Store{std::move(error)}}; }
  static EngineError harness(HarnessError error) { return {Harness{std::move(error)}}; }
  static EngineError io(std::error_code error) { return {Io{error}}; }
  // The current `errno` as an operating-system error.
  static EngineError last_os_error();
  static EngineError bad_params(std::string text) {
    return call(Call::Kind::BadParams, std::move(text));
  }
  static EngineError refused(std::string text) {
    return call(Call::Kind::Refused, std::move(text));
  }
  static EngineError not_found(std::string text) {
    return call(Call::Kind::NotFound, std::move(text));
  }
  static EngineError busy(std::string text) { return call(Call::Kind::Busy, std::move(text)); }
  static EngineError unavailable(std::string text) {
    return call(Call::Kind::Unavailable, std::move(text));
  }
  static EngineError capability(std::string text) {
    return call(Call::Kind::Capability, std::move(text));
  }
  static EngineError unknown_method(std::string method) {
    return call(Call::Kind::UnknownMethod, std::move(method));
  }
  static EngineError transport(std::string text) {
    return call(Call::Kind::Transport, std::move(text));
  }
  static EngineError closed() { return call(Call::Kind::Closed, {}); }
  static EngineError call(Call::Kind kind, std::string text) {
    return {Call{kind, std::move(text)}};
  }
  // Another module's error value, kept whole; answered as `kind` when one is given. An engine
  // error is passed on as it is, never wrapped (it would lose its kind).
  template <ShownError E>
  requires(!std::same_as<E, EngineError>) static EngineError
      from(E error, std::optional<Call::Kind> kind = std::nullopt) {
    return {Kept{KeptError(std::move(error)), kind}};
  }

  // The held value of a Kept error, when it has type `E`; null otherwise.
  template <class E>
  const E* kept_if() const {
    const auto* kept = std::get_if<Kept>(&value);
    return kept ? kept->error.get_if<E>() : nullptr;
  }

  // The kind of a Call, or of a Kept error given one; nothing for every other case.
  std::optional<Call::Kind> call_kind() const;
};

// The display text: "doc: ", "journal: ", "store: ", "harness: " or "io: " followed by the inner
// error; Token, Call and Kept show their text alone, a closed connection "connection closed".
std::string to_string(const EngineError& error);

// The case name and the payload's debug form, e.g. `Token(SignedOut)` or `Store(Io(Os {...}))`.
std::string debug_form(const EngineError& error, DebugStyle style = DebugStyle::Compact);

// The error's direct cause: the inner error of Doc, Journal, Store and Harness, the
// operating-system error of Io; nothing for Token, Call and Kept.
using EngineErrorSource =
    std::variant<const crdt::DocError*, const JournalError*, const StoreError*, const HarnessError*,
                 const std::error_code*>;
std::optional<EngineErrorSource> source(const EngineError& error);

// The display texts of the chain of causes, the direct cause first.
std::vector<std::string> cause_chain(const EngineError& error);

}  // namespace rovedizi::engine
