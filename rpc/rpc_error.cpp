#include "rpc/rpc_error.h"

namespace rovedizi::rpc {
namespace {
constexpr std::string_view kUnknownMethodPrefix = "unknown method: ";
constexpr std::string_view kCapabilityPrefix = "capability error: ";
}  // namespace

std::string RpcClientError::display() const {
  switch (kind_) {
    case Kind::UnknownMethod:
      return std::string(kUnknownMethodPrefix) + text_;
    case Kind::BadParams:
      return "bad params: " + text_;
    case Kind::Capability:
      return std::string(kCapabilityPrefix) + text_;
    case Kind::Message:
      return text_;
    case Kind::Transport:
      return "transport: " + text_;
    case Kind::Closed:
      return "connection closed";
  }
  return text_;
}

RpcClientError parse_error_text(std::string_view text) {
  if (text.starts_with(kUnknownMethodPrefix)) {
    return RpcClientError::unknown_method(std::string(text.substr(kUnknownMethodPrefix.size())));
  }
  if (text.starts_with(kCapabilityPrefix)) {
    return RpcClientError::capability(std::string(text.substr(kCapabilityPrefix.size())));
  }
  return RpcClientError::message(std::string(text));
}

}  // namespace rovedizi::rpc
