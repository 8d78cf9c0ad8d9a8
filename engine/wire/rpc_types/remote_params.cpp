/*
 * Reads the two remote-access field types that need more than a member-by-member read, and names
 * the parameter records that get a reader. Both from_json functions return either a complete value
 * or a ParamsError, never a partly filled result.
 */
#include "engine/wire/rpc_types/remote_params.h"

#include "engine/wire/rpc_types/reader_impl.h"

namespace rovedizi::rpc_types {

// A non-string, such as 3, fails on its JSON type before any parsing; a string such as "wifi" gets
// as far as BindMode::parse and fails with that parser's message.
std::expected<BindSetting, ParamsError> BindSetting::from_json(const boost::json::value& value) {
  const auto* text = value.if_string();
  if (!text) return std::unexpected(invalid_type(value, "a string"));
  auto mode = remote_link::BindMode::parse(*text);
  if (!mode) return std::unexpected(ParamsError{to_string(mode.error())});
  return BindSetting{std::move(*mode)};
}

std::expected<AccessScopes, ParamsError> AccessScopes::from_json(const boost::json::value& value) {
  std::vector<remote_link::RemoteScope> words;
  // The words go through a vector first, so one unknown word fails the whole array before any
  // scope is inserted.
  if (auto failure = detail::read_value(value, words)) return std::unexpected(std::move(*failure));
  AccessScopes read;
  for (auto scope : words) read.scopes.insert(scope);
  return read;
}

}  // namespace rovedizi::rpc_types

using namespace rovedizi::rpc_types;
// The using directive above lets these bare record names resolve outside the namespace.
ROVEDIZI_PARAMS_READER(SetRemoteAccessParams)
ROVEDIZI_PARAMS_READER(UpdatePairedDeviceParams)
ROVEDIZI_PARAMS_READER(RemoteAuditParams)
ROVEDIZI_PARAMS_READER(ApprovePairingParams)
ROVEDIZI_PARAMS_READER(DeviceId)
ROVEDIZI_PARAMS_READER(RequestId)
ROVEDIZI_PARAMS_READER(IntegrationKeyParams)
ROVEDIZI_PARAMS_READER(IntegrationNameParams)
ROVEDIZI_PARAMS_READER(IntegrationPollParams)
ROVEDIZI_PARAMS_READER(RunToolsParams)
ROVEDIZI_PARAMS_READER(SignInCodeParams)
ROVEDIZI_PARAMS_READER(SelectOrgParams)
ROVEDIZI_PARAMS_READER(CreateOrgParams)
ROVEDIZI_PARAMS_READER(CloudChatParams)
ROVEDIZI_PARAMS_READER(FlowParams)
ROVEDIZI_PARAMS_READER(UsageParams)
ROVEDIZI_PARAMS_READER(VaultDeviceParams)
ROVEDIZI_PARAMS_READER(PutKeyParams)
ROVEDIZI_PARAMS_READER(DevicesParams)
ROVEDIZI_PARAMS_READER(ProviderParams)
ROVEDIZI_PARAMS_READER(ListParams)
ROVEDIZI_PARAMS_READER(LoginParams)
ROVEDIZI_PARAMS_READER(StartParams)
ROVEDIZI_PARAMS_READER(AccountParams)
ROVEDIZI_PARAMS_READER(CompleteParams)
