/*
 * Reads typed settings out of one table by row id: a bare name such as "mesh" holds a global part,
 * a prefix such as "mesh:" followed by a chat or device holds one entry, and "pr:" rows hold
 * pull-request links. The readers go through get_row and list_rows, so queued writes count as
 * applied and deleted rows are not seen. A row that is left out stays in the table untouched. The
 * one write is in link_pull_request, made after the address, the row id, the chat and any link
 * already there have been checked, in that order.
 */
#include "registry/preferences.h"

#include <algorithm>
#include <array>

#include "crdt/doc_error.h"
#include "util/ascii.h"
#include "util/json_fields.h"

namespace rovedizi::registry {

namespace jf = util::json_fields;

namespace {

constexpr std::string_view kPrefs = "preferences";

// False only when the row exists and the field is the boolean false.
bool flag_default_true(const Registry& registry, std::string_view id, std::string_view name) {
  // get_row gives nothing for a deleted row, so deleting a setting brings its default back.
  auto row = get_row(registry, kPrefs, id);
  if (!row) return true;
  const auto* v = find_field(*row, name);
  return !(v && v->is_bool() && !v->get_bool());
}

// Keeps "absent or of another type" (nullopt) apart from a stored false; the callers lean on that
// difference when they compare the result with false.
std::optional<bool> bool_field(const RegistryRow& row, std::string_view name) {
  const auto* v = find_field(row, name);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// The live rows whose id starts with `prefix`, with the rest of the id, sorted by it.
std::vector<std::pair<std::string, RegistryRow>> prefixed(const Registry& registry,
                                                          std::string_view prefix) {
  // The global row is not caught here: "mesh" does not start with "mesh:". For "mesh:zz" the key
  // is "zz".
  std::vector<std::pair<std::string, RegistryRow>> rows;
  for (auto& row : list_rows(registry, kPrefs)) {
    if (!row.id.starts_with(prefix)) continue;
    std::string rest = row.id.substr(prefix.size());
    rows.emplace_back(std::move(rest), std::move(row));
  }
  // list_rows puts rows that exist only in the queue last, in queue order, so without the sort the
  // result could change order once those writes reach the table.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return rows;
}

}  // namespace

bool is_valid_row_id(std::string_view id) {
  // all_of is true over an empty range, so the empty id has to be refused here.
  if (id.empty() || id.size() > 256) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return util::is_ascii_alnum(c) || std::string_view("_.:@/-").find(c) != std::string_view::npos;
  });
}

LimitResumePreferences read_limit_resume_prefs(const Registry& registry) {
  LimitResumePreferences prefs;
  prefs.on = flag_default_true(registry, "limitResume", "on");
  for (auto& [chat, row] : prefixed(registry, "limitResume:")) {
    auto on = bool_field(row, "on");
    // An entry outlives its chat in the table, so the chat is looked up on each read. A value that
    // is not a boolean drops the entry instead of counting as on.
    if (!on || !row_exists(registry, "chats", chat)) continue;
    prefs.sessions.push_back({chat, *on});
  }
  return prefs;
}

MeshSettings read_mesh_prefs(const Registry& registry) {
  MeshSettings mesh;
  mesh.agents = flag_default_true(registry, "mesh", "agents");
  for (auto& [device, row] : prefixed(registry, "mesh:")) {
    // An empty optional is not equal to false, so a device is listed for a stored false alone; a
    // missing field or the string "false" leaves it out. Device ids are not looked up in another
    // table, unlike the chat ids of the other readers.
    if (bool_field(row, "takesWork") == false) mesh.refusing.push_back(device);
  }
  return mesh;
}

SettlePreferences read_settle_prefs(const Registry& registry) {
  SettlePreferences prefs;
  if (auto row = get_row(registry, kPrefs, "settle")) {
    // The reverse comparison: an empty optional differs from false, so a missing or mistyped field
    // reads as true.
    prefs.on_merge = bool_field(*row, "onMerge") != false;
    if (const auto* days = find_field(*row, "idleDays")) {
      auto n = jf::as_u64(*days);
      // Any other number leaves the default standing and is not rounded to a near one: 5 reads as
      // 3, the default. 0 is a value of its own, distinct from a missing field.
      if (n && (*n == 0 || *n == 1 || *n == 3 || *n == 7 || *n == 14)) {
        prefs.idle_days = static_cast<std::uint32_t>(*n);
      }
    }
  }
  for (auto& [chat, row] : prefixed(registry, "settle:")) {
    auto on = bool_field(row, "onMerge");
    if (!on || !row_exists(registry, "chats", chat)) continue;
    prefs.sessions.push_back({chat, *on});
  }
  return prefs;
}

std::vector<SidebarSnooze> read_snooze_prefs(const Registry& registry) {
  std::vector<SidebarSnooze> snoozes;
  for (auto& [chat, row] : prefixed(registry, "snooze:")) {
    const auto* until = find_field(row, "until");
    auto ms = until ? jf::as_i64(*until) : std::nullopt;
    // Times below 1 are dropped. The clock is not read here, so a snooze whose time has passed is
    // still returned and the caller has to compare it.
    if (!ms || *ms < 1 || !row_exists(registry, "chats", chat)) continue;
    snoozes.push_back({chat, *ms});
  }
  return snoozes;
}

std::string_view sentence(PreferenceRefusal refusal) {
  switch (refusal) {
    case PreferenceRefusal::InvalidSessionId:
      return "Invalid session ID";
    case PreferenceRefusal::SessionGone:
      return "Session no longer exists";
    case PreferenceRefusal::NotPullRequestUrl:
      return "Not a GitHub pull request URL";
  }
  // Reached only by a value outside the enumerators, as a cast could make.
  return "Invalid session ID";
}

std::string to_string(PreferenceRefusal refusal) {
  return crdt::shown_as_schema(sentence(refusal));
}

std::expected<std::string, PreferenceRefusal> validate_session_id(std::string_view chat_id,
                                                                  const proto::PullRequestRef& pr) {
  // Lower-casing makes addresses that differ only in the case of the repository share one row, so
  // "Owner/Repo" and "owner/repo" cannot be linked twice to a chat.
  const std::string slug = util::ascii_lower(pr.repo);
  std::string id = "pr:" + std::string(chat_id) + ":" + slug + "/" + std::to_string(pr.number);
  // The chat id needs its own empty test, since "pr::owner/repo/12" would pass the row-id rule.
  // The length limit covers the whole id, so a chat id well under 256 bytes can still be refused
  // for a long slug.
  if (chat_id.empty() || !is_valid_row_id(id)) {
    return std::unexpected(PreferenceRefusal::InvalidSessionId);
  }
  return id;
}

}  // namespace rovedizi::registry

namespace rovedizi::registry::pull_requests {

namespace {

// Both arrays are indexed by enum value, so their order must match PullRequestSource and
// ChangeRequestState. The words are also what rows store: changing one makes existing rows
// unreadable.
constexpr std::array<std::string_view, 4> kSources = {"manual", "created", "agent", "dismissed"};
constexpr std::array<std::string_view, 3> kStates = {"open", "closed", "merged"};

// The match is exact and case-sensitive: "created" gives index 1, Created, while "Created" gives
// nullopt.
std::optional<PullRequestSource> source_of(const boost::json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    if (v->get_string() == kSources[i]) return static_cast<PullRequestSource>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view source_word(PullRequestSource source) {
  return kSources[static_cast<std::size_t>(source)];
}

boost::json::object ChangeRequestSummary::serialize() const {
  boost::json::object o;
  o["provider"] = provider;
  o["number"] = number;
  o["title"] = title;
  o["url"] = url;
  o["state"] = kStates[static_cast<std::size_t>(state)];
  o["baseRef"] = base_ref;
  o["headRef"] = head_ref;
  return o;
}

// All or nothing: one missing or mistyped field, or a state word not in kStates, gives nullopt.
// The keys are those serialize writes, so the two must change together.
std::optional<ChangeRequestSummary> read_summary(const boost::json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  ChangeRequestSummary summary;
  auto provider = jf::req_string(o, "provider");
  auto number = jf::req_u64(o, "number");
  auto title = jf::req_string(o, "title");
  auto url = jf::req_string(o, "url");
  auto base = jf::req_string(o, "baseRef");
  auto head = jf::req_string(o, "headRef");
  const auto* state = o.if_contains("state");
  if (!provider || !number || !title || !url || !base || !head || !state) return std::nullopt;
  auto index = jf::read_word(*state, kStates);
  if (!index) return std::nullopt;
  return ChangeRequestSummary{
      *provider, *number, *title, *url, static_cast<ChangeRequestState>(*index), *base, *head};
}

std::vector<SessionPullRequest> list_links(const Registry& registry) {
  std::vector<SessionPullRequest> links;
  for (const auto& row : list_rows(registry, "preferences")) {
    if (!row.id.starts_with("pr:")) continue;
    // The pointer leads into the row's own fields and is good for this pass of the loop; null
    // means the field is absent.
    auto get = [&](std::string_view name) -> const boost::json::value* {
      auto it = row.fields.find(std::string(name));
      return it == row.fields.end() ? nullptr : &it->second;
    };
    const auto* chat = get("chatId");
    // The chat is taken from the field, not cut out of the row id.
    if (!chat || !chat->is_string() || !row_exists(registry, "chats", chat->get_string())) {
      continue;
    }
    const auto* url = get("url");
    auto source = source_of(get("source"));
    const auto* linked = get("linkedAt");
    auto linked_ms = linked ? jf::as_i64(*linked) : std::nullopt;
    if (!url || !url->is_string() || !source || !linked_ms) continue;
    SessionPullRequest link;
    link.session_id = std::string(chat->get_string());
    link.url = std::string(url->get_string());
    link.source = *source;
    link.linked_at_ms = *linked_ms;
    // A summary that does not read leaves the link in the list without one; the fields checked
    // above drop the whole link.
    if (const auto* summary = get("summary")) link.summary = read_summary(*summary);
    links.push_back(std::move(link));
  }
  // The address breaks ties between links of one chat made in the same millisecond, which keeps
  // the order steady between reads.
  std::sort(links.begin(), links.end(), [](const auto& a, const auto& b) {
    return std::tie(a.session_id, a.linked_at_ms, a.url) <
           std::tie(b.session_id, b.linked_at_ms, b.url);
  });
  return links;
}

// nullopt covers a missing row, a deleted one and an unreadable source alike, and
// link_pull_request treats all three as no link.
std::optional<PullRequestSource> read_link_source(const Registry& registry,
                                                  std::string_view row_id) {
  auto row = get_row(registry, "preferences", row_id);
  if (!row) return std::nullopt;
  auto it = row->fields.find("source");
  return source_of(it == row->fields.end() ? nullptr : &it->second);
}

}  // namespace rovedizi::registry::pull_requests

namespace rovedizi::registry::session_pull_requests {

using pull_requests::PullRequestSource;

std::expected<bool, PreferenceRefusal> link_pull_request(Registry& registry,
                                                         std::string_view chat_id,
                                                         std::string_view address,
                                                         PullRequestSource source) {
  auto pr = proto::parse_github_pr_url(address);
  if (!pr) return std::unexpected(PreferenceRefusal::NotPullRequestUrl);
  auto id = validate_session_id(chat_id, *pr);
  if (!id) return std::unexpected(id.error());
  if (!row_exists(registry, "chats", chat_id)) {
    return std::unexpected(PreferenceRefusal::SessionGone);
  }
  auto existing = pull_requests::read_link_source(registry, *id);
  // A live link is left as it is, whatever the new source. A dismissed one comes back for Manual
  // or Agent but not for Created, so a dismissal holds against that source.
  bool write = !existing ||
               (*existing == PullRequestSource::Dismissed && source != PullRequestSource::Created);
  if (!write) return false;
  FieldMap set;
  set["chatId"] = std::string(chat_id);
  set["url"] = pr->url;
  set["source"] = pull_requests::source_word(source);
  // Linking again after a dismissal takes a new time, which can move the link within list_links.
  set["linkedAt"] = registry.wall_clock();
  // Upsert, because an Update on a row that is not there is dropped. On a live row, fields outside
  // the set, such as "summary", keep their values.
  write_field(registry, "preferences", *id, OpKind::Upsert, std::move(set));
  return true;
}

}  // namespace rovedizi::registry::session_pull_requests
