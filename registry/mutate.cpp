/*
 * Applies one mutation to the registry replica and reports what the caller still has to do outside
 * it. apply_mutation selects a branch by the operation's type; the branch makes its checks, writes
 * or deletes rows, and returns a refusal or a MutationEffects. The effects are only lists and
 * flags, such as voice to end, documents to forget and cloud chats to tear down; nothing here
 * carries them out. An edit of a row that does not exist is often a quiet success. Errors keep the
 * cause they came from, and to_string turns them into text.
 */
#include "registry/mutate.h"

#include <spdlog/spdlog.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <tuple>

#include "proto/pull_request.h"
#include "registry/create_chat.h"
#include "registry/preferences.h"
#include "registry/sessions.h"
#include "registry/sidebar.h"
#include "util/ascii.h"
#include "util/json_fields.h"
#include "util/utf8.h"

namespace rovedizi::registry {

namespace jf = util::json_fields;
using namespace mutate;

namespace {

using Result = std::expected<MutationEffects, MutationError>;

// The numbers of days SetSettleIdleDays accepts; another value is refused, not rounded to a
// neighbour.
constexpr std::array<std::uint32_t, 5> kIdlePeriods = {0, 1, 3, 7, 14};
constexpr std::string_view kCloudPrefix = "cloud-";
constexpr std::string_view kGithubHost = "github.com";

// A plain function wins over a template on an equal match, so a Refusal argument comes here and
// other causes go to the template below.
std::unexpected<MutationError> refuse(MutationError::Refusal refusal) {
  return std::unexpected(MutationError{refusal});
}
// A refusal or failure of the registry part the executor called, kept whole.
template <class Cause>
std::unexpected<MutationError> refuse(Cause cause) {
  // The type of the cause selects the alternative of the error's variant, which to_string later
  // uses to choose the wording.
  return std::unexpected(MutationError{std::move(cause)});
}

// Judged by the id alone, so it also works for a device that has no row. The match is
// case-sensitive.
bool is_cloud(std::string_view device_id) {
  return device_id.starts_with(kCloudPrefix);
}

// Milliseconds the row time type can hold.
bool representable(std::int64_t ms) {
  using namespace std::chrono;
  // The limits follow the tick of system_clock: with 64-bit nanoseconds, kMax is 9223372036854 ms.
  // A count beyond them would overflow when converted to the clock's duration. The two limits
  // themselves are refused as well.
  constexpr auto kMax = duration_cast<milliseconds>(system_clock::duration::max()).count();
  constexpr auto kMin = duration_cast<milliseconds>(system_clock::duration::min()).count();
  return ms > kMin && ms < kMax;
}

// Reads the registry's own wall clock and not system_clock, so whoever sets that clock also
// controls the times written here.
TimePoint now(const Registry& registry) {
  return time_from_millis(registry.wall_clock());
}

// The chat row as the executor must see it: none when there is no row, the decode failure
// when a row exists but cannot be read (so that checks built on it fail closed).
std::expected<std::optional<Chat>, MutationError> read_chat(const Registry& registry,
                                                            std::string_view id) {
  auto row = get_row(registry, "chats", id);
  if (!row) return std::optional<Chat>();
  auto chat = decode_chat(row_to_json(std::move(row->fields)));
  if (!chat) return refuse(crdt::DocError::json(std::move(chat.error())));
  return std::optional<Chat>(std::move(*chat));
}

FieldMap one_field(std::string name, boost::json::value value) {
  FieldMap fields;
  fields.emplace(std::move(name), std::move(value));
  return fields;
}

// A std::string argument selects this overload and becomes a JSON string; a ready JSON value goes
// to the one above.
FieldMap one_field(std::string name, const std::string& text) {
  return one_field(std::move(name), boost::json::value(boost::json::string(text)));
}

// Writes `fields` to an existing row; an unknown id writes nothing.
void update_if_exists(Registry& registry, std::string_view table, std::string_view id,
                      FieldMap fields) {
  // Keeps a late edit of a deleted row from writing to it. The callers are not told: their
  // mutation succeeds either way.
  if (!row_exists(registry, table, id)) return;
  write_field(registry, table, id, OpKind::Update, std::move(fields));
}

// Marks a chat seen only if it has nothing unread. A last message at 100 with last seen at 90, or
// never seen, leaves the row alone; last seen at 100, or no message at all, marks it seen now. It
// runs when a chat leaves the archive or its snooze is cleared, where marking without this test
// would lose the unread state.
void mark_seen_if_read(Registry& registry, std::string_view chat_id) {
  auto chat = get_chat(registry, chat_id);
  if (!chat) return;
  if (chat->last_message_at &&
      (!chat->last_seen_at || *chat->last_message_at > *chat->last_seen_at)) {
    return;
  }
  mark_chat_seen(registry, chat_id, now(registry));
}

// A session row has its chat's id, so one id names both rows, and both go in one call.
void delete_chat_rows(Registry& registry, const std::string& chat_id) {
  delete_rows(registry, {{"chats", chat_id}, {"sessions", chat_id}});
}

// The row id of a per-object preference, or the refusal of its id.
std::expected<std::string, MutationError> preference_id(std::string_view prefix,
                                                        std::string_view id,
                                                        MutationError refusal) {
  // The id is checked with its prefix attached, because the joined text is what becomes the row
  // id. An empty id is refused separately; otherwise the bare prefix would be the text tested.
  std::string row_id = std::string(prefix) + std::string(id);
  if (id.empty() || !is_valid_row_id(row_id)) return std::unexpected(std::move(refusal));
  return row_id;
}

void write_preference(Registry& registry, std::string_view id, std::string_view field,
                      boost::json::value value) {
  // An upsert, since a preference row need not exist before its first write. Only the one field is
  // passed, so setting onMerge on the "settle" row does not mention the idleDays kept in the same
  // row.
  write_field(registry, "preferences", id, OpKind::Upsert, FieldMap{{std::string(field), value}});
}

// Tells whether the computer hosting the chat can change its provider. This device always can.
// Another one needs a row that lists the capability, so a host without a row gives false just like
// one that lacks it.
bool check_provider_switch(const Registry& registry, const Chat& chat) {
  if (chat.device_id == registry.device_id) return true;
  for (const auto& device : list_devices(registry)) {
    if (device.id != chat.device_id) continue;
    return std::find(device.capabilities.begin(), device.capabilities.end(),
                     "provider-switch-v1") != device.capabilities.end();
  }
  return false;
}

// Maps one code point to one code point, so the byte length may change but a letter never expands
// into several. The loop advances by the decoded length and relies on that being at least 1.
std::string lower_unicode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = util::decode_at(text, i);
    util::append_utf8(
        out,
        static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(decoded.code_point))));
    i += decoded.length;
  }
  return out;
}

// ---- Chats ----

Result create_chat_op(Registry& registry, const CreateChat& op) {
  CreateChatInput input;
  input.chat_id = op.chat_id;
  input.space_id = op.space_id;
  input.device_id = op.device_id;
  input.config = op.config;
  input.cwd = op.cwd;
  // A parent id with this prefix is dropped, and the chat is created as one without a parent.
  if (op.parent_chat_id && !op.parent_chat_id->starts_with("voice-orchestrator-")) {
    input.parent_chat_id = op.parent_chat_id;
  }
  auto created = create_chat(registry, input);
  if (!created) return refuse(std::move(created.error()));
  // An existing chat is left as it is: the branch goes only onto the row this call wrote.
  if (*created && op.branch && !op.branch->empty()) {
    update_if_exists(registry, "chats", op.chat_id, one_field("branch", *op.branch));
  }
  return MutationEffects{};
}

Result set_chat_activity(Registry& registry, const SetChatActivity& op) {
  if (!row_exists(registry, "chats", op.chat_id)) return MutationEffects{};
  FieldMap set;
  // The two times treat an unrepresentable value differently: for lastMessageAt it clears the
  // field with a null, for createdAt it is ignored and the stored value stays. A time the
  // operation does not give is left untouched.
  if (op.last_message_at) {
    set["lastMessageAt"] = representable(*op.last_message_at)
                               ? boost::json::value(*op.last_message_at)
                               : boost::json::value(nullptr);
  }
  if (op.created_at && representable(*op.created_at)) set["createdAt"] = *op.created_at;
  // The set is empty when neither time was given, or when the only one was a createdAt out of
  // range; then no write is made and no stamp is used up.
  if (!set.empty()) write_field(registry, "chats", op.chat_id, OpKind::Update, std::move(set));
  return MutationEffects{};
}

Result set_chat_config(Registry& registry, const MutationEnv& env, const SetChatConfig& op) {
  auto chat = read_chat(registry, op.chat_id);
  // A row that exists but cannot be decoded stops here. Its present harness is unknown, so the
  // checks below could not tell whether this is a switch.
  if (!chat) return std::unexpected(chat.error());
  // Only a change of harness is checked. An unknown chat, a chat with no config yet and an
  // unchanged harness go straight on to the write.
  if (*chat && (*chat)->config && (*chat)->config->harness != op.config.harness) {
    // Without a callback in env, the chat counts as not running.
    if (env.is_chat_running && env.is_chat_running(op.chat_id)) {
      return refuse(MutationError::Refusal::TurnRunning);
    }
    if (!check_provider_switch(registry, **chat)) {
      return refuse(MutationError::Refusal::NoProviderSwitch);
    }
  }
  MutationEffects effects;
  // Added before the write and independent of it, so voice is ended even when the chat has no row.
  effects.end_voice.push_back(op.chat_id);
  update_if_exists(registry, "chats", op.chat_id,
                   one_field("config", boost::json::value(config_to_json(op.config))));
  return effects;
}

Result delete_chat(Registry& registry, const DeleteChat& op) {
  std::vector<std::string> children;
  auto chat = read_chat(registry, op.chat_id);
  // Unlike in set_chat_config, an unreadable row does not stop the operation. It merely does not
  // count as a cloud chat, so the rows are still deleted but no children are looked for and no
  // teardown is reported.
  const bool cloud_chat = chat && *chat && is_cloud((*chat)->device_id);
  if (cloud_chat) {
    // Cloud children go with their cloud parent. The search is one level deep, and a child hosted
    // on an ordinary device is kept. The ids are copied before the first delete, as the loops
    // below need them once the rows are gone.
    for (const auto& other : list_chats(registry)) {
      if (other.parent_chat_id == op.chat_id && is_cloud(other.device_id)) {
        children.push_back(other.id);
      }
    }
  }
  MutationEffects effects;
  effects.end_voice.push_back(op.chat_id);
  delete_chat_rows(registry, op.chat_id);
  effects.forget_documents.push_back(op.chat_id);
  for (const auto& child : children) {
    effects.end_voice.push_back(child);
    delete_chat_rows(registry, child);
    effects.forget_documents.push_back(child);
  }
  if (cloud_chat) {
    // The parent comes first, then its children.
    effects.cloud_teardown.push_back(op.chat_id);
    effects.cloud_teardown.insert(effects.cloud_teardown.end(), children.begin(), children.end());
  }
  return effects;
}

// ---- Spaces ----

Result create_space(Registry& registry, const CreateSpace& op) {
  // A cloud space that names a repository is created by name_cloud_repository, which also gives it
  // a repository id and treats a second space for the same repository as a duplicate.
  if (op.github_repo && is_cloud(op.device_id)) {
    if (auto named = name_cloud_repository(registry, op); !named) {
      return std::unexpected(named.error());
    }
    return MutationEffects{};
  }
  // Creating a space twice succeeds without a write. The same id, or the same path on the same
  // device, leaves the stored space as it is, even if the name differs.
  for (const auto& space : list_spaces(registry)) {
    if (space.id == op.space_id || (space.device_id == op.device_id && space.path == op.path)) {
      return MutationEffects{};
    }
  }
  Space space;
  space.id = op.space_id;
  space.device_id = op.device_id;
  space.path = op.path;
  space.name = op.name;
  space.git_detected = op.git_detected;
  space.created_at = now(registry);
  upsert_space(registry, space);
  return MutationEffects{};
}

Result delete_space(Registry& registry, const DeleteSpace& op) {
  // Read once, before any delete, so that the three lists below describe the same state.
  const auto chats = list_chats(registry);
  std::vector<std::string> cloud_chats;  // A
  std::vector<std::string> children;     // B
  std::vector<std::string> members;      // C
  for (const auto& chat : chats) {
    if (chat.space_id == op.space_id && is_cloud(chat.device_id)) cloud_chats.push_back(chat.id);
  }
  if (!cloud_chats.empty()) {
    // A child without a space of its own is missed by the space filter and has to be found through
    // its parent. A child that has a space is left to that space; if it is this one, it is among
    // the members anyway.
    for (const auto& chat : chats) {
      if (!chat.space_id && is_cloud(chat.device_id) && chat.parent_chat_id &&
          std::find(cloud_chats.begin(), cloud_chats.end(), *chat.parent_chat_id) !=
              cloud_chats.end()) {
        children.push_back(chat.id);
      }
    }
  }
  std::vector<std::pair<std::string, std::string>> rows;
  // All chats of the space go, cloud or not, each with its session row. The space row joins the
  // same call, so a space without chats still deletes that one row.
  for (const auto& chat : chats) {
    if (chat.space_id != op.space_id) continue;
    members.push_back(chat.id);
    rows.emplace_back("chats", chat.id);
    rows.emplace_back("sessions", chat.id);
  }
  rows.emplace_back("spaces", op.space_id);
  delete_rows(registry, rows);
  MutationEffects effects;
  for (const auto& child : children) {
    delete_chat_rows(registry, child);
    // Only the children are listed for forgetting here. The members are handed to the caller in
    // space_teardown instead.
    effects.forget_documents.push_back(child);
  }
  // Take a space with cloud chat c1 and local chat c3, where c1 has a child c2 outside the space.
  // The cloud teardown is then c1, c2, the space teardown is c1, c3, and c2 is the document to
  // forget. A cloud member is thus in both teardown lists.
  effects.cloud_teardown = cloud_chats;
  effects.cloud_teardown.insert(effects.cloud_teardown.end(), children.begin(), children.end());
  effects.space_teardown = std::move(members);
  return effects;
}

// ---- Preferences ----

Result set_mesh(Registry& registry, const SetMesh& op) {
  if (op.agents) write_preference(registry, "mesh", "agents", *op.agents);
  if (!op.device_id && !op.takes_work) return MutationEffects{};
  // The case where neither is given has returned above, so exactly one of the two is missing here.
  if (!op.device_id || !op.takes_work) {
    return refuse(MutationError::Refusal::MeshHalf);
  }
  // The setting of one device lives in its own row, "mesh:" plus the device id, apart from the
  // shared "mesh" row. The device need not have a row in the registry.
  auto id = preference_id("mesh:", *op.device_id, {MutationError::Refusal::InvalidDeviceId});
  if (!id) return std::unexpected(id.error());
  write_preference(registry, *id, "takesWork", *op.takes_work);
  return MutationEffects{};
}

// settle:/limitResume: rows of one chat, which must exist.
Result set_chat_switch(Registry& registry, std::string_view prefix, const std::string& chat_id,
                       std::string_view field, bool on) {
  // The form of the id is checked before the chat is looked up, so a malformed id is reported as
  // invalid and not as a chat that is gone.
  auto id = preference_id(prefix, chat_id, {PreferenceRefusal::InvalidSessionId});
  if (!id) return std::unexpected(id.error());
  if (!row_exists(registry, "chats", chat_id)) return refuse(PreferenceRefusal::SessionGone);
  write_preference(registry, *id, field, on);
  return MutationEffects{};
}

Result set_chat_snooze(Registry& registry, const SetChatSnooze& op) {
  auto id = preference_id("snooze:", op.chat_id, {PreferenceRefusal::InvalidSessionId});
  if (!id) return std::unexpected(id.error());
  // Starting a snooze needs the chat to exist; clearing one does not.
  if (op.until && !row_exists(registry, "chats", op.chat_id)) {
    return refuse(PreferenceRefusal::SessionGone);
  }
  // 0 is stored when the snooze is cleared, and a negative time is raised to 0 too. Only an absent
  // time goes on to mark the chat seen, so passing 0 is not quite the same as passing none.
  write_preference(registry, *id, "until", op.until ? std::max<std::int64_t>(*op.until, 0) : 0);
  if (!op.until) mark_seen_if_read(registry, op.chat_id);
  return MutationEffects{};
}

Result unlink_pull_request(Registry& registry, const UnlinkChatPullRequest& op) {
  auto pr = proto::parse_github_pr_url(op.url);
  if (!pr) return refuse(PreferenceRefusal::NotPullRequestUrl);
  auto id = validate_session_id(op.chat_id, *pr);
  if (!id) return refuse(id.error());
  auto source = pull_requests::read_link_source(registry, *id);
  // The link is not deleted but marked as dismissed. Without a stored source, or with one already
  // dismissed, there is nothing to write, so repeating the call changes nothing.
  if (source && *source != pull_requests::PullRequestSource::Dismissed) {
    write_preference(registry, *id, "source", "dismissed");
  }
  return MutationEffects{};
}

Result change_sidebar_pin(Registry& registry, const MutationEnv& env, const ChangeSidebarPin& op) {
  // All three conditions must hold for the refusal. A registry that does not sync, one whose room
  // has synced, and one whose pins are already initialized can change pins at once.
  if (env.syncs && !env.room_synced && !sidebar_pins::pins_initialized(registry)) {
    return refuse(MutationError::Refusal::PinsSyncing);
  }
  if (auto applied = sidebar_pins::apply_pin_change(registry, op.change); !applied) {
    return refuse(std::move(applied.error()));
  }
  MutationEffects effects;
  // Only the import of sections asks for a snapshot save. The inner change is looked at only when
  // the outer action is Section.
  effects.save_snapshot = op.change.action == SidebarPinChange::Action::Section &&
                          op.change.change.action == SidebarSectionChange::Action::Import;
  return effects;
}

std::string_view sentence(MutationError::Refusal refusal) {
  using enum MutationError::Refusal;
  switch (refusal) {
    case RemovesThisDevice:
      return "cannot remove this device";
    case MeshHalf:
      return "takesWork needs a deviceId, and a deviceId needs takesWork";
    case TurnRunning:
      return "Wait for the current turn to finish before switching provider";
    case NoProviderSwitch:
      return "This chat's computer needs a newer Rovedizi to switch provider";
    case PinsSyncing:
      return "Pins are still syncing";
    case NotCloudProject:
      return "Only Cloud projects name their repository.";
    case InvalidDeviceId:
      return "Invalid device ID";
    case NotIdlePeriod:
      return "Not an idle period we offer";
  }
  return "cannot remove this device";
}

// Refusals the executor makes as the registry document makes its own ("schema: ...").
bool reads_as_document(MutationError::Refusal refusal) {
  using enum MutationError::Refusal;
  return refusal == InvalidDeviceId || refusal == NotIdlePeriod;
}

}  // namespace

std::string to_string(const MutationError& error) {
  // These errors, and the executor's own refusals on the next lines, are returned without the
  // document wording.
  if (const auto* created = std::get_if<CreateChatError>(&error.value)) return to_string(*created);
  const auto* refusal = std::get_if<MutationError::Refusal>(&error.value);
  if (refusal && !reads_as_document(*refusal)) return std::string(sentence(*refusal));
  // The rest are the registry document's refusals and errors, or read as them.
  std::string document;
  if (refusal) {
    // This text is wrapped twice, as a schema error here and as a document error at the end; the
    // other kinds get only the outer wrapping in this function.
    document = crdt::shown_as_schema(sentence(*refusal));
  } else if (const auto* sidebar = std::get_if<SidebarRefusal>(&error.value)) {
    document = to_string(*sidebar);
  } else if (const auto* preference = std::get_if<PreferenceRefusal>(&error.value)) {
    document = to_string(*preference);
  } else {
    // DocError is the alternative left at this point. std::get throws for a different one, so an
    // alternative added to the variant needs its own branch above.
    document = to_string(std::get<crdt::DocError>(error.value));
  }
  return crdt::shown_as_doc(document);
}

bool refuses_params(const MutationError& error) {
  const auto* refusal = std::get_if<MutationError::Refusal>(&error.value);
  // These two refusals depend on what the caller sent; the other refusals and the errors of the
  // called parts give false.
  return refusal && (*refusal == MutationError::Refusal::RemovesThisDevice ||
                     *refusal == MutationError::Refusal::MeshHalf);
}

std::vector<std::string> chats_to_stop(const Registry&, const MutateParams& params) {
  // The registry is not consulted, so the id is returned even if the chat has no row.
  if (const auto* op = std::get_if<DeleteChat>(&params)) return {op->chat_id};
  return {};
}

std::expected<void, MutationError> name_cloud_repository(Registry& registry,
                                                         const CreateSpace& op) {
  // create_space comes here only with a cloud device, so this refusal is for callers that use the
  // function directly.
  if (!is_cloud(op.device_id)) {
    return refuse(MutationError::Refusal::NotCloudProject);
  }
  const std::string repo = op.github_repo.value_or("");
  const auto spaces = list_spaces(registry);
  for (const auto& space : spaces) {
    // An existing space counts as success and is not changed. On the same device, an equal path or
    // an equal repository is enough, and the repository is compared without regard to ASCII case.
    if (space.id == op.space_id) return {};
    if (space.device_id == op.device_id &&
        (space.path == op.path ||
         (space.github_repo && util::ascii_iequals(*space.github_repo, repo)))) {
      return {};
    }
  }
  // Points into `spaces`, which therefore has to stay alive and unchanged until the id is copied
  // below.
  const Space* chosen = nullptr;
  // The smaller rank wins. False sorts before true, so an id beginning with "commit:" beats the
  // others; then the earlier creation time decides, and the space id breaks a tie. It dereferences
  // repository_id, so it may be called only after the loop has checked that there is one.
  auto rank = [](const Space& s) {
    return std::make_tuple(!s.repository_id->starts_with("commit:"), s.created_at,
                           std::string_view(s.id));
  };
  for (const auto& space : spaces) {
    // Candidates are spaces on ordinary devices that name the same repository and already have a
    // repository id, which the new cloud space can then share.
    if (is_cloud(space.device_id) || !space.github_repo ||
        !util::ascii_iequals(*space.github_repo, repo) || !space.repository_id) {
      continue;
    }
    std::string_view rest = *space.repository_id;
    if (rest.starts_with("commit:")) rest.remove_prefix(7);
    // Passes over an id with a further colon after the optional prefix: "commit:abc" and
    // "github.com/a/b" qualify, "commit:abc:sub" does not.
    if (rest.find(':') != std::string_view::npos) continue;
    if (!chosen || rank(space) < rank(*chosen)) chosen = &space;
  }
  Space space;
  space.id = op.space_id;
  space.device_id = op.device_id;
  space.path = op.path;
  space.name = op.name;
  space.github_repo = op.github_repo;
  // Without a candidate the id is built from the name, so "Owner/Repo" gives
  // "github.com/owner/repo".
  space.repository_id =
      chosen ? *chosen->repository_id : std::string(kGithubHost) + "/" + lower_unicode(repo);
  space.git_detected = true;
  space.created_at = now(registry);
  upsert_space(registry, space);
  return {};
}

std::expected<MutationEffects, MutationError> apply_mutation(Registry& registry,
                                                             const MutationEnv& env,
                                                             const MutateParams& params) {
  return std::visit(
      [&](const auto& op) -> Result {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, CreateChat>) {
          return create_chat_op(registry, op);
        } else if constexpr (std::is_same_v<T, RenameChat>) {
          update_if_exists(registry, "chats", op.chat_id, one_field("title", op.title));
          return MutationEffects{};
        } else if constexpr (std::is_same_v<T, SetChatBranch>) {
          update_if_exists(registry, "chats", op.chat_id, one_field("branch", op.branch));
          return MutationEffects{};
        } else if constexpr (std::is_same_v<T, SetChatCwd>) {
          MutationEffects effects;
          // As with a config change, voice is ended whether or not the chat has a row.
          effects.end_voice.push_back(op.chat_id);
          update_if_exists(registry, "chats", op.chat_id, one_field("cwd", op.cwd));
          return effects;
        } else if constexpr (std::is_same_v<T, SetChatArchived>) {
          update_if_exists(registry, "chats", op.chat_id, one_field("archived", op.archived));
          if (!op.archived) mark_seen_if_read(registry, op.chat_id);
          return MutationEffects{};
        } else if constexpr (std::is_same_v<T, MarkChatSeen>) {
          // A missing time, or one the row type cannot hold, becomes the present time and is not
          // refused.
          const TimePoint at =
              op.at && representable(*op.at) ? time_from_millis(*op.at) : now(registry);
          mark_chat_seen(registry, op.chat_id, at);
          return MutationEffects{};
        } else if constexpr (std::is_same_v<T, SetChatActivity>) {
          return set_chat_activity(registry, op);
        } else if constexpr (std::is_same_v<T, SetChatHost>) {
          MutationEffects effects;
          effects.end_voice.push_back(op.chat_id);
          update_if_exists(registry, "chats", op.chat_id, one_field("deviceId", op.device_id));
          return effects;
        } else if constexpr (std::is_same_v<T, SetChatConfig>) {
          return set_chat_config(registry, env, op);
        } else if constexpr (std::is_same_v<T, DeleteChat>) {
          return delete_chat(registry, op);
        } else if constexpr (std::is_same_v<T, CreateSpace>) {
          return create_space(registry, op);
        } else if constexpr (std::is_same_v<T, RenameSpace>) {
          // An absent name is written as null, which clears the stored one; it does not mean
          // "leave as is".
          update_if_exists(registry, "spaces", op.space_id,
                           one_field("name", op.name ? boost::json::value(*op.name)
                                                     : boost::json::value(nullptr)));
          return MutationEffects{};
        } else if constexpr (std::is_same_v<T, DeleteSpace>) {
          return delete_space(registry, op);
        } else if constexpr (std::is_same_v<T, RenameDevice>) {
          update_if_exists(registry, "devices", op.device_id, one_field("name", op.name));
          return MutationEffects{};
        } else if constexpr (std::is_same_v<T, RemoveDevice>) {
          if (op.device_id == registry.device_id)
            return refuse(MutationError::Refusal::RemovesThisDevice);
          // Without a row no delete is written, and the removal still succeeds.
          if (row_exists(registry, "devices", op.device_id)) {
            delete_rows(registry, {{"devices", op.device_id}});
          }
          return MutationEffects{};
        } else if constexpr (std::is_same_v<T, SetMesh>) {
          return set_mesh(registry, op);
        } else if constexpr (std::is_same_v<T, SetSettleOnMerge>) {
          write_preference(registry, "settle", "onMerge", op.on);
          return MutationEffects{};
        } else if constexpr (std::is_same_v<T, SetSettleIdleDays>) {
          if (std::find(kIdlePeriods.begin(), kIdlePeriods.end(), op.days) == kIdlePeriods.end()) {
            return refuse(MutationError::Refusal::NotIdlePeriod);
          }
          write_preference(registry, "settle", "idleDays", op.days);
          return MutationEffects{};
        } else if constexpr (std::is_same_v<T, SetLimitResume>) {
          write_preference(registry, "limitResume", "on", op.on);
          return MutationEffects{};
        } else if constexpr (std::is_same_v<T, SetChatSettleOnMerge>) {
          // The switch for one chat sits in "settle:" plus the chat id and uses the same field
          // name as the general "settle" row.
          return set_chat_switch(registry, "settle:", op.chat_id, "onMerge", op.on);
        } else if constexpr (std::is_same_v<T, SetChatLimitResume>) {
          return set_chat_switch(registry, "limitResume:", op.chat_id, "on", op.on);
        } else if constexpr (std::is_same_v<T, SetChatSnooze>) {
          return set_chat_snooze(registry, op);
        } else if constexpr (std::is_same_v<T, LinkChatPullRequest>) {
          auto linked = session_pull_requests::link_pull_request(
              registry, op.chat_id, op.url,
              op.by_agent ? pull_requests::PullRequestSource::Agent
                          : pull_requests::PullRequestSource::Manual);
          if (!linked) return refuse(std::move(linked.error()));
          return MutationEffects{};
        } else if constexpr (std::is_same_v<T, UnlinkChatPullRequest>) {
          return unlink_pull_request(registry, op);
        } else {
          // An operation type added to MutateParams without a branch of its own ends up here and
          // stops the build.
          static_assert(std::is_same_v<T, ChangeSidebarPin>);
          return change_sidebar_pin(registry, env, op);
        }
      },
      params);
}

}  // namespace rovedizi::registry
