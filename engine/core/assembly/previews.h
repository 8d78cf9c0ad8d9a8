// The core's preview services: previews.json loaded with the stores, the catalog and the
// preview tasks built from it, started once with the core and stopped at its shutdown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "engine/accounts/auth/auth_state.h"
#include "engine/registry_replica/workspace_profile.h"
#include "preview/registry_file.h"
#include "preview/service.h"

namespace rovedizi::engine {

struct EngineCore;

// previews.json in the workspace profile folder, beside docs.sqlite3.
std::filesystem::path previews_file(const std::filesystem::path& profile_folder);

// The preview services around the names the store opening loaded. Starts nothing.
std::shared_ptr<preview::PreviewServices> open_previews(boost::asio::any_io_executor executor,
                                                        const std::filesystem::path& profile_folder,
                                                        const std::string& device_id,
                                                        const std::string& device_name,
                                                        preview::Names names);

// The coordinator settings of a signed-in product account, or of the development profile when
// `REDUVUDA_ZAVA_VIRAZ` is set and not blank; nothing otherwise (no coordinator task runs).
std::optional<preview::CoordinatorSettings> coordinator_settings(
    const registry_replica::WorkspaceProfile& profile, const std::string& edge_url,
    const auth::AuthStatePtr& auth, const util::EnvLookup& env);

// The local preview listener's options: port 7331, or the port `ROVEDIZI_PREVIEW_PORT` names (0:
// any free one, shown in the snapshot's proxy port), so that engines run side by side in tests
// each have one. A value that names no port is logged as a warning and 7331 is used.
preview::ListenerOptions preview_listener(const util::EnvLookup& env);
// The port a `ROVEDIZI_PREVIEW_PORT` value names: a decimal from 0 to 65535, white space around
// it ignored; none otherwise.
std::optional<std::uint16_t> parse_preview_port(std::string_view text);

// Starts discovery over the working folders of this device's chats and, with settings, the
// coordinator task; the peer links take their STUN servers and UDP address from `env`
// (`ROVEDIZI_PREVIEW_STUN`, `ROVEDIZI_PREVIEW_UDP_ADDRESS`) and reach the agent sign-ins
// waiting on this device. Once per services object.
void start_previews(EngineCore& core, std::optional<preview::CoordinatorSettings> coordinator,
                    const util::EnvLookup& env);

}  // namespace rovedizi::engine
