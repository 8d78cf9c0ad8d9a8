#pragma once

// Results of the chat list and the small chat-level answers: Chat, the regenerated title, the
// local import status and the model list.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/harness_results.h"
#include "registry/chats.h"

namespace rovedizi::rpc_types {

// ForkSideChat; each WatchChats item is an array of these. The source context and the agent
// settings are the chat document's own records, carried as the JSON their writers produce.
struct Chat {
  std::string id;
  std::string deviceId;
  OrNull<std::string> title;
  bool archived = false;
  OrNull<std::string> cwd;
  OrNull<std::string> branch;
  OrNull<std::string> checkoutId;
  Omitted<boost::json::value> sourceContext;  // ConversationSourceContext
  OrNull<boost::json::value> config;          // ChatConfig
  OrNull<std::string> lastMessagePreview;
  OrNull<std::chrono::system_clock::time_point> lastMessageAt;
  std::chrono::system_clock::time_point createdAt;
  Omitted<std::string> harnessSessionId;
  Omitted<std::string> harnessSessionCwd;
  Omitted<std::string> harnessSessionHarness;  // the HarnessKind word
  Omitted<std::string> spaceId;
  Omitted<std::chrono::system_clock::time_point> lastSeenAt;
  Omitted<std::uint32_t> roomGen;
  Omitted<std::string> parentChatId;
};

// The result record of a registry chat row, its nested records written by their own writers.
Chat chat_result(const registry::Chat& chat);

struct RegenerateChatTitleResult {
  std::string title;
  OrNull<std::string> previous;
};

struct LocalImportStatusResult {
  std::uint64_t availableChats = 0;
  std::uint64_t availableSpaces = 0;
  bool importedBefore = false;
};

struct ModelOptionChoice {
  std::string id;
  std::string label;
};

struct ModelOption {
  std::string id;
  std::string label;
  std::vector<ModelOptionChoice> choices;
  std::string defaultChoice;
};

// One model of an agent family's catalog; ListModels answers a bare array of these.
struct Model {
  std::string id;
  std::string label;
  Omitted<std::string> description;
  std::vector<ReasoningEffort> reasoningLevels;
  std::vector<ModelOption> options;
};

BOOST_DESCRIBE_STRUCT(Chat, (),
                      (id, deviceId, title, archived, cwd, branch, checkoutId, sourceContext,
                       config, lastMessagePreview, lastMessageAt, createdAt, harnessSessionId,
                       harnessSessionCwd, harnessSessionHarness, spaceId, lastSeenAt, roomGen,
                       parentChatId))
BOOST_DESCRIBE_STRUCT(RegenerateChatTitleResult, (), (title, previous))
BOOST_DESCRIBE_STRUCT(LocalImportStatusResult, (),
                      (availableChats, availableSpaces, importedBefore))
BOOST_DESCRIBE_STRUCT(ModelOptionChoice, (), (id, label))
BOOST_DESCRIBE_STRUCT(ModelOption, (), (id, label, choices, defaultChoice))
BOOST_DESCRIBE_STRUCT(Model, (), (id, label, description, reasoningLevels, options))

}  // namespace rovedizi::rpc_types
