#pragma once

// `EngineError`: the one error the engine core's operations return. Its cases, in order: Token,
// Doc, Journal, Store, Harness, Io, Other. It displays as a short prefix and the inner error
// ("store: ...", "io: ..."), except Token and Other, which show their inner text alone.

#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "engine/error/debug_text.h"
#include "engine/error/inner_errors.h"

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
  struct Other {
    std::string text;
  };

  std::variant<Token, Doc, Journal, Store, Harness, Io, Other> value;

  static EngineError token(AccessTokenError error) { return {Token{std::move(error)}}; }
  static EngineError doc(crdt::DocError error) { return {Doc{std::move(error)}}; }
  static EngineError journal(JournalError error) { return {Journal{std::move(error)}}; }
  static EngineError store(StoreError error) { return {Store{std::move(error)}}; }
  static EngineError harness(HarnessError error) { return {Harness{std::move(error)}}; }
  static EngineError io(std::error_code error) { return {Io{error}}; }
  // The current `errno` as an operating-system error.
  static EngineError last_os_error();
  static EngineError other(std::string text) { return {Other{std::move(text)}}; }
};

// The display text: "doc: ", "journal: ", "store: ", "harness: " or "io: " followed by the inner
// error; Token and Other show the inner text alone.
std::string to_string(const EngineError& error);

// The case name and the payload's debug form, e.g. `Token(SignedOut)` or `Store(Io(Os {...}))`.
std::string debug_form(const EngineError& error, DebugStyle style = DebugStyle::Compact);

// The error's direct cause: the inner error of Doc, Journal, Store and Harness, the
// operating-system error of Io; nothing for Token and Other.
using EngineErrorSource =
    std::variant<const crdt::DocError*, const JournalError*, const StoreError*, const HarnessError*,
                 const std::error_code*>;
std::optional<EngineErrorSource> source(const EngineError& error);

// The display texts of the chain of causes, the direct cause first.
std::vector<std::string> cause_chain(const EngineError& error);

}  // namespace rovedizi::engine
