#include "mcp/engine/link_error.h"

#include "rpc/rpc_error.h"

namespace rovedizi::mcp::engine {

namespace {

// An error the engine itself received (a params refusal, or a routed call's failure on the
// engine's own link) crosses the connection as the text of a plain message. The link is the MCP
// side's end of that wire and gives such a text its kind back here, once.
struct WireText {
  std::string_view prefix;
  LinkError::Kind kind;
};
constexpr WireText kWireTexts[] = {
    {"bad params: ", LinkError::Kind::bad_params},
    {"transport: ", LinkError::Kind::transport},
};
constexpr std::string_view kClosedText = "connection closed";

}  // namespace

LinkError::LinkError(Kind kind, std::string detail, std::string cause, std::string_view method)
    : kind_(kind),
      detail_(std::move(detail)),
      cause_(std::move(cause)),
      text_(method.empty() ? cause_ : std::string(method) + ": " + cause_) {}

LinkError LinkError::unreachable(std::string text) {
  std::string detail = text;
  return LinkError(Kind::unreachable, std::move(detail), std::move(text), {});
}

LinkError LinkError::of_call(std::string_view method, const rpc::RpcClientError& error) {
  using Wire = rpc::RpcClientError::Kind;
  auto made = [&](Kind kind, std::string detail) {
    return LinkError(kind, std::move(detail), error.display(), method);
  };
  switch (error.kind()) {
    case Wire::UnknownMethod:
      return made(Kind::unknown_method, error.text());
    case Wire::BadParams:
      return made(Kind::bad_params, error.text());
    case Wire::Capability:
      return made(Kind::capability, error.text());
    case Wire::Transport:
      return made(Kind::transport, error.text());
    case Wire::Closed:
      return made(Kind::closed, error.text());
    case Wire::Message:
      break;
  }
  const std::string_view message = error.text();
  for (const WireText& wire : kWireTexts) {
    if (message.starts_with(wire.prefix))
      return made(wire.kind, std::string(message.substr(wire.prefix.size())));
  }
  if (message == kClosedText) return made(Kind::closed, {});
  return made(Kind::message, error.text());
}

}  // namespace rovedizi::mcp::engine
