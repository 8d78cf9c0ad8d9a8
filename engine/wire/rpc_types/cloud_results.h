/*
 * Declares plain records that are filled in and then written out as JSON objects. Enums pair each
 * state with its wire word, and the description lists at the end name the fields in the order they
 * are written. An Omitted field that was never set loses its key, while plain fields are written
 * even when they still hold their defaults.
 */
#pragma once

// Results of the cloud runner, credentials vault and GitHub connection methods. Integer times are
// written as the edge server sent them.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/remote_params.h"
#include "engine/wire/rpc_types/wire_words.h"

namespace rovedizi::rpc_types {

enum class CloudState { off, provisioning, starting, ready, sleeping, stopping, deleting, error };
// One word for each enumerator in the same order; a new state needs its word at the matching
// place.
ROVEDIZI_WIRE_WORDS(CloudState, "off", "provisioning", "starting", "ready", "sleeping", "stopping",
                    "deleting", "error")

// CloudStatus, CloudEnable, CloudDelete.
struct CloudStatus {
  CloudState state = CloudState::off;
  Omitted<std::string> deviceId;
  Omitted<std::string> error;
  Omitted<std::string> failedAction;
  Omitted<std::int64_t> lastActiveAt;
  std::uint32_t awakeSessions = 0;
  std::uint32_t maxAwakeSessions = 0;
  bool available = false;
  // Unset credits leave the key out, but a value that is not finite, such as NaN, keeps the key
  // and is written as null.
  Omitted<double> credits;
};

struct CloudSession {
  std::string chatId;
  std::string deviceId;
  std::string spaceId;
  Omitted<std::string> repo;
  Omitted<std::string> path;
  CloudState state = CloudState::off;
  Omitted<std::string> error;
  Omitted<std::string> failedAction;
  Omitted<std::int64_t> lastActiveAt;
  std::int64_t createdAt = 0;
};

// An empty session list is written as [] next to the available flag, so a reader finds both keys
// in either case.
struct CloudSessions {
  std::vector<CloudSession> sessions;
  bool available = false;
};

struct CloudUsageDay {
  std::string day;
  // A plain double, so the key stays for each day; infinity is written as null.
  double credits = 0;
};

struct CloudUsage {
  std::string from;
  std::string to;
  std::vector<CloudUsageDay> days;
  double credits = 0;
  // May be negative: -1 is written as -1.0.
  double balance = 0;
  bool available = false;
};

enum class ConnectionStatus { connected, needsReconnect };
ROVEDIZI_WIRE_WORDS(ConnectionStatus, "connected", "needsReconnect")

struct VaultConnection {
  // This default and the next are real wire words, so a connection left unfilled is written as a
  // connected codex one. Set both before writing.
  VaultProvider provider = VaultProvider::codex;
  ConnectionStatus status = ConnectionStatus::connected;
  std::vector<std::string> authorizedDevices;
  Omitted<std::string> account;
  std::int64_t updatedAt = 0;
  std::uint32_t accounts = 0;
  bool hasActive = false;
};

struct VaultDevice {
  std::string deviceId;
  std::string kind;
  std::int64_t enrolledAt = 0;
  // The key is present only once a value is set, so its absence, not a zero, marks a device with
  // no revocation time.
  Omitted<std::int64_t> revokedAt;
  Omitted<std::string> parentId;
};

// VaultStatus and the vault actions.
struct VaultStatus {
  std::vector<VaultConnection> connections;
  std::vector<VaultDevice> devices;
  bool available = false;
  Omitted<std::string> githubInstallUrl;
};

struct GithubDeviceFlow {
  std::string flowId;
  std::string userCode;
  std::string verificationUri;
  std::uint32_t intervalSecs = 0;
  std::int64_t expiresAt = 0;
};

enum class GithubConnectState { pending, connected, failed };
ROVEDIZI_WIRE_WORDS(GithubConnectState, "pending", "connected", "failed")

struct GithubConnectProgress {
  // Starts as pending with neither an account nor an error, which writes an object holding the
  // state alone.
  GithubConnectState state = GithubConnectState::pending;
  Omitted<std::string> account;
  Omitted<std::string> error;
};

// The names here become the JSON keys, and their order is the output order. A member added to a
// struct but not listed here does not reach the output.
BOOST_DESCRIBE_STRUCT(CloudStatus, (),
                      (state, deviceId, error, failedAction, lastActiveAt, awakeSessions,
                       maxAwakeSessions, available, credits))
BOOST_DESCRIBE_STRUCT(CloudSession, (),
                      (chatId, deviceId, spaceId, repo, path, state, error, failedAction,
                       lastActiveAt, createdAt))
BOOST_DESCRIBE_STRUCT(CloudSessions, (), (sessions, available))
BOOST_DESCRIBE_STRUCT(CloudUsageDay, (), (day, credits))
BOOST_DESCRIBE_STRUCT(CloudUsage, (), (from, to, days, credits, balance, available))
BOOST_DESCRIBE_STRUCT(VaultConnection, (),
                      (provider, status, authorizedDevices, account, updatedAt, accounts,
                       hasActive))
BOOST_DESCRIBE_STRUCT(VaultDevice, (), (deviceId, kind, enrolledAt, revokedAt, parentId))
BOOST_DESCRIBE_STRUCT(VaultStatus, (), (connections, devices, available, githubInstallUrl))
BOOST_DESCRIBE_STRUCT(GithubDeviceFlow, (),
                      (flowId, userCode, verificationUri, intervalSecs, expiresAt))
BOOST_DESCRIBE_STRUCT(GithubConnectProgress, (), (state, account, error))

}  // namespace rovedizi::rpc_types
