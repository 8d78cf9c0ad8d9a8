#include "engine/error/engine_error.h"
#include "util/overloaded.h"

#include <cerrno>

namespace rovedizi::engine {
namespace {

using util::Overloaded;

std::string_view call_kind_name(EngineError::Call::Kind kind) {
  using Kind = EngineError::Call::Kind;
  switch (kind) {
    case Kind::BadParams:
      return "BadParams";
    case Kind::Refused:
      return "Refused";
    case Kind::NotFound:
      return "NotFound";
    case Kind::Busy:
      return "Busy";
    case Kind::Unavailable:
      return "Unavailable";
    case Kind::Capability:
      return "Capability";
    case Kind::UnknownMethod:
      return "UnknownMethod";
    case Kind::Transport:
      return "Transport";
    case Kind::Closed:
      return "Closed";
  }
  return "Call";
}

}  // namespace

std::optional<EngineError::Call::Kind> EngineError::call_kind() const {
  if (const auto* refusal = std::get_if<Call>(&value)) return refusal->kind;
  if (const auto* kept = std::get_if<Kept>(&value)) return kept->kind;
  return std::nullopt;
}

EngineError EngineError::last_os_error() {
  return io(std::error_code(errno, std::system_category()));
}

std::string to_string(const EngineError& error) {
  return std::visit(
      Overloaded{
          [](const EngineError::Token& e) { return inner_display(e.error); },
          [](const EngineError::Doc& e) { return crdt::shown_as_doc(inner_display(e.error)); },
          [](const EngineError::Journal& e) { return "journal: " + inner_display(e.error); },
          [](const EngineError::Store& e) { return "store: " + inner_display(e.error); },
          [](const EngineError::Harness& e) { return "harness: " + inner_display(e.error); },
          [](const EngineError::Io& e) { return "io: " + e.error.message(); },
          [](const EngineError::Call& e) {
            return e.kind == EngineError::Call::Kind::Closed ? std::string("connection closed")
                                                             : e.text;
          },
          [](const EngineError::Kept& e) { return e.error.display(); },
      },
      error.value);
}

std::string debug_form(const EngineError& error, DebugStyle style) {
  return std::visit(Overloaded{
                        [&](const EngineError::Token& e) {
                          return debug_tuple("Token", inner_debug(e.error, style), style);
                        },
                        [&](const EngineError::Doc& e) {
                          return debug_tuple("Doc", inner_debug(e.error, style), style);
                        },
                        [&](const EngineError::Journal& e) {
                          return debug_tuple("Journal", inner_debug(e.error, style), style);
                        },
                        [&](const EngineError::Store& e) {
                          return debug_tuple("Store", inner_debug(e.error, style), style);
                        },
                        [&](const EngineError::Harness& e) {
                          return debug_tuple("Harness", inner_debug(e.error, style), style);
                        },
                        [&](const EngineError::Io& e) {
                          return debug_tuple("Io", debug_io(e.error, style), style);
                        },
                        [&](const EngineError::Call& e) {
                          if (e.kind == EngineError::Call::Kind::Closed)
                            return std::string("Closed");
                          return debug_tuple(call_kind_name(e.kind), debug_quoted(e.text), style);
                        },
                        [&](const EngineError::Kept& e) {
                          return debug_tuple(e.kind ? call_kind_name(*e.kind) : "Kept",
                                             debug_quoted(e.error.display()), style);
                        },
                    },
                    error.value);
}

std::optional<EngineErrorSource> source(const EngineError& error) {
  return std::visit(
      Overloaded{
          [](const EngineError::Token&) -> std::optional<EngineErrorSource> {
            return std::nullopt;
          },
          [](const EngineError::Doc& e) -> std::optional<EngineErrorSource> { return &e.error; },
          [](const EngineError::Journal& e) -> std::optional<EngineErrorSource> {
            return &e.error;
          },
          [](const EngineError::Store& e) -> std::optional<EngineErrorSource> { return &e.error; },
          [](const EngineError::Harness& e) -> std::optional<EngineErrorSource> {
            return &e.error;
          },
          [](const EngineError::Io& e) -> std::optional<EngineErrorSource> { return &e.error; },
          [](const EngineError::Call&) -> std::optional<EngineErrorSource> { return std::nullopt; },
          [](const EngineError::Kept&) -> std::optional<EngineErrorSource> { return std::nullopt; },
      },
      error.value);
}

std::vector<std::string> cause_chain(const EngineError& error) {
  const auto with_inner = [](auto const& inner) {
    std::vector<std::string> chain{inner_display(inner)};
    for (auto& cause : inner_causes(inner)) chain.push_back(std::move(cause));
    return chain;
  };
  return std::visit(
      Overloaded{
          [](const EngineError::Token&) { return std::vector<std::string>{}; },
          [&](const EngineError::Doc& e) { return with_inner(e.error); },
          [&](const EngineError::Journal& e) { return with_inner(e.error); },
          [&](const EngineError::Store& e) { return with_inner(e.error); },
          [&](const EngineError::Harness& e) { return with_inner(e.error); },
          [](const EngineError::Io& e) { return std::vector<std::string>{e.error.message()}; },
          [](const EngineError::Call&) { return std::vector<std::string>{}; },
          [](const EngineError::Kept&) { return std::vector<std::string>{}; },
      },
      error.value);
}

}  // namespace rovedizi::engine
