/*
 * Answers what the engine may do with an RPC method or Mutate operation, by name. Compile-time
 * checks over the method rows stop the build when a row breaks a rule the layers rely on. At run
 * time each lookup goes through a hash index built from its rows on first use, and the small
 * queries at the end read one column of the row found, falling back to a fixed answer when the
 * name has no row.
 */
#include "rpc/method_table.h"

#include <unordered_map>

#include "rpc/method_rows.h"

namespace rovedizi::rpc {

namespace {

using enum AgentUse;
using enum PairedScope;

// No two rows share a name: the run-time lookup and `method_row` would take different ones.
consteval bool names_are_unique() {
  for (std::size_t i = 0; i < kMethodRows.size(); ++i) {
    // Starting at i + 1 compares each pair once and never a row with itself, which would always
    // match.
    for (std::size_t j = i + 1; j < kMethodRows.size(); ++j) {
      if (kMethodRows[i].name == kMethodRows[j].name) return false;
    }
  }
  return true;
}
static_assert(names_are_unique(), "two method rows share a name");

// A local method is never forwarded, so its relay stays the plain call.
consteval bool only_routed_rows_relay() {
  for (const MethodRow& row : kMethodRows) {
    // Relay{} is a call with a 30 s deadline, so a local row with a stream kind, or a call with a
    // 60 s deadline, stops the build.
    if (row.route == Route::local && row.relay != Relay{}) return false;
  }
  return true;
}
static_assert(only_routed_rows_relay(), "a local method row names a relay");

// The agent layer checks an own-chat method's chatId and stamps a call with its caller or origin
// through the params record; a method an agent may call that it does so for names its record.
consteval bool screened_rows_name_their_record() {
  for (const MethodRow& row : kMethodRows) {
    // Agents cannot call a refused method, so its row may carry a screen without naming a record.
    if (row.agent == refused) continue;
    const bool own = row.agent == own_chat || row.agent == own_chat_or_none;
    // The mutation screen alone does not require a record; a Mutate row would still need one if
    // its agent right were own_chat or own_chat_or_none.
    const bool stamped = row.screen != AgentScreen::none && row.screen != AgentScreen::mutation;
    if ((own || stamped) && row.record == ParamsRecord::none) return false;
  }
  return true;
}
static_assert(screened_rows_name_their_record(),
              "a method whose calls the agent layer screens names no params record");

// clang-format off
// The Mutate operations; a paired device needs Mutate's own "drive" scope first.
constexpr MutateOpRow kMutateOps[] = {
    // op                     agent              paired device
    {"createChat",            any_chat,          drive},
    {"renameChat",            any_chat,          drive},
    {"setChatArchived",       any_chat,          drive},
    {"markChatSeen",          refused,           drive},
    {"setChatSnooze",         refused,           drive},
    {"setChatSettleOnMerge",  refused,           drive},
    {"setChatLimitResume",    refused,           drive},
    {"linkChatPullRequest",   own_chat,          drive},
    {"unlinkChatPullRequest", own_chat,          drive},
    {"setChatConfig",         refused,           drive},
    {"setChatBranch",         refused,           drive},
    {"renameSpace",           refused,           drive},
    {"changeSidebarPin",      refused,           drive},
    {"createSpace",           refused,           workspace},
    {"setChatCwd",            refused,           workspace},
    {"deleteChat",            refused,           admin},
    {"deleteSpace",           refused,           admin},
    {"renameDevice",          refused,           admin},
    {"removeDevice",          refused,           admin},
    {"setMesh",               refused,           never},
    {"setSettleOnMerge",      refused,           never},
    {"setSettleIdleDays",     refused,           never},
    {"setLimitResume",        refused,           never},
    {"setChatActivity",       refused,           never},
    {"setChatHost",           refused,           never},
};
// clang-format on

template <class Row>
std::unordered_map<std::string_view, const Row*> index_of(std::span<const Row> rows,
                                                          std::string_view Row::*key) {
  // Keys are views and values are pointers into the rows, so nothing is copied and the rows must
  // outlive the index; both tables are constant arrays that do.
  std::unordered_map<std::string_view, const Row*> index;
  index.reserve(rows.size());
  // emplace keeps the first row of a repeated key. Method names are proved unique at compile time,
  // but for Mutate operations only the unit test catches a repeat.
  for (const Row& row : rows) index.emplace(row.*key, &row);
  return index;
}

template <class Row>
const Row* find_in(const std::unordered_map<std::string_view, const Row*>& index,
                   std::string_view name) {
  // The key is looked up as given, without trimming or case folding: "createChat" finds its row,
  // "CreateChat" and "createChat " give null.
  const auto found = index.find(name);
  return found == index.end() ? nullptr : found->second;
}

}  // namespace

std::span<const MethodRow> method_rows() {
  return kMethodRows;
}

std::span<const MutateOpRow> mutate_op_rows() {
  return kMutateOps;
}

const MethodRow* find_method(std::string_view name) {
  // Initialising a function-local static is thread-safe, and the const map is only read
  // afterwards, so concurrent callers need no lock. Passing the span rather than the array lets
  // the compiler deduce Row.
  static const auto index = index_of(method_rows(), &MethodRow::name);
  return find_in(index, name);
}

const MutateOpRow* find_mutate_op(std::string_view op) {
  static const auto index = index_of(mutate_op_rows(), &MutateOpRow::op);
  return find_in(index, op);
}

bool is_read_only_method(std::string_view name) {
  const MethodRow* row = find_method(name);
  // An unknown name counts as changing state, so a caller deciding whether to repeat a lost call
  // does not repeat it.
  return row != nullptr && row->effect == Effect::reads;
}

bool is_served_by(std::string_view name, Served served) {
  const MethodRow* row = find_method(name);
  // A name without a row is false even for Served::nowhere, which matches only methods that have a
  // row saying so.
  return row != nullptr && row->served == served;
}

AgentScreen agent_screen(std::string_view name) {
  const MethodRow* row = find_method(name);
  return row == nullptr ? AgentScreen::none : row->screen;
}

Relay relay_of(std::string_view name) {
  const MethodRow* row = find_method(name);
  return row == nullptr ? Relay{} : row->relay;
}

ParamsRecord params_record(std::string_view name) {
  const MethodRow* row = find_method(name);
  return row == nullptr ? ParamsRecord::none : row->record;
}

}  // namespace rovedizi::rpc
