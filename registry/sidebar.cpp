/*
 * Stores the sidebar's pins, sections and session places as registry rows, and turns requested
 * changes into stamped writes. apply_pin_change is the entry for pins and passes section changes
 * on to apply_section_change. Both validate first, then mark the sidebar as initialized, move the
 * registry clock up to the rows they touch, work out an order key and queue the write. A session's
 * place is not stored once but decided by the newer of two stamps, its "location" and its "pinned"
 * field, so the order of writes matters throughout. read_sidebar_state puts sections, members and
 * pins together for readers.
 */
#include "registry/sidebar.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "crdt/doc_error.h"
#include "proto/pin_order.h"
#include "registry/preferences.h"
#include "util/utf8.h"

namespace rovedizi::registry {

namespace {

// Used in two roles: as the table of pin rows, and as the id of the row in "preferences" that
// marks the sidebar as initialized.
constexpr std::string_view kPins = "sidebarPins";
constexpr std::string_view kLocations = "sidebarLocations";
constexpr std::string_view kSections = "sidebarSections";
// As a location this word shares one set of values with section ids and with the empty string,
// which means neither pinned nor in a section.
constexpr std::string_view kPinned = "pinned";
constexpr std::size_t kMaxPinned = 200;

using Refusal = SidebarRefusal::Case;

std::unexpected<SidebarRefusal> refuse(Refusal refusal) {
  return std::unexpected(SidebarRefusal{refusal});
}
// Failures to form an order key all become the Order case, with the underlying error carried along
// so that sentence() can word it.
std::unexpected<SidebarRefusal> refuse(proto::sidebar_pins::PinOrderError error) {
  return std::unexpected(SidebarRefusal{Refusal::Order, error});
}

// Gives the stamp of one field, or null when that field has none. The pointer leads into the row's
// own data, so the row must outlive it.
const std::string* clock(const RegistryRow& row, std::string_view name) {
  auto it = row.clocks.find(std::string(name));
  return it == row.clocks.end() ? nullptr : &it->second.str();
}

// A missing field and one that is not a boolean both count as false.
bool is_true(const RegistryRow& row, std::string_view name) {
  const auto* v = find_field(row, name);
  return v && v->is_bool() && v->get_bool();
}

// An unusable key is treated like no key at all, so a bad value moves an item among the keyless
// ones instead of disturbing the order of the others.
std::optional<std::string> valid_key(const RegistryRow& row) {
  const auto* v = find_field(row, "orderKey");
  if (!v || !v->is_string() || !proto::sidebar_pins::is_valid_key(v->get_string())) {
    return std::nullopt;
  }
  return std::string(v->get_string());
}

// A section with the id "pinned" could not be told from the pinned list in a session's location,
// so that id is refused.
bool valid_section_id(std::string_view id) {
  return is_valid_row_id(id) && id != kPinned;
}

// The limit of 120 is on the count scalar_count gives, not on the length in bytes.
bool acceptable_name(std::string_view name) {
  return !util::is_blank(name) && util::scalar_count(name) <= 120;
}

// Items with a key come first, by key and then id; those without follow by id. For b with key "k",
// a with none and c with key "k", the result is b, c, a. place_between relies on the keyless ones
// standing last.
void sort_keyed_then_id(std::vector<OrderedItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const OrderedItem& a, const OrderedItem& b) {
    if (a.key.has_value() != b.key.has_value()) return a.key.has_value();
    if (a.key && *a.key != *b.key) return *a.key < *b.key;
    return a.id < b.id;
  });
}

// The index at which an item goes among `items` (which no longer hold it).
std::size_t placement(const std::vector<OrderedItem>& items,
                      const std::optional<std::string>& after,
                      const std::optional<std::string>& before) {
  auto find = [&](const std::string& id) {
    return std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == id; });
  };
  // The before neighbour wins when both are given and present. A neighbour that is no longer in
  // the list is passed over in favour of the other, and with neither found the item goes last. In
  // x, y, z, "after x, before z" gives index 2, between y and z.
  if (before) {
    if (auto it = find(*before); it != items.end())
      return static_cast<std::size_t>(it - items.begin());
  }
  if (after) {
    if (auto it = find(*after); it != items.end())
      return static_cast<std::size_t>(it - items.begin()) + 1;
  }
  return items.size();
}

// A missing bound means that end is open. The views point into the caller's strings, which live
// through the call. Apart from the probe in place_between, callers pass the stamp of the write as
// the suffix.
std::expected<std::string, SidebarRefusal> key_between(const std::optional<std::string>& lower,
                                                       const std::optional<std::string>& upper,
                                                       std::string_view suffix) {
  auto key = proto::sidebar_pins::key_between(
      lower ? std::optional<std::string_view>(*lower) : std::nullopt,
      upper ? std::optional<std::string_view>(*upper) : std::nullopt, suffix);
  if (!key) return refuse(key.error());
  return *key;
}

// Takes a stamp drawn earlier, where write_field is given none: the order key was formed with that
// stamp, and the write has to carry the same one.
void queue_key(Registry& registry, std::string_view table, std::string_view id, FieldMap set,
               std::string stamp) {
  RowOp op;
  op.op = OpKind::Upsert;
  op.kind = std::string(table);
  op.id = std::string(id);
  op.set = std::move(set);
  op.hlc = std::move(stamp);
  std::vector<RowOp> ops;
  ops.push_back(std::move(op));
  queue_ops(registry, std::move(ops));
}

template <class T>
std::optional<T> parse_number(std::string_view text, bool allow_minus) {
  // std::from_chars does not accept a leading plus sign, so it is taken off first.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  } else if (!allow_minus && !text.empty() && text.front() == '-') {
    return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be used up. "12a" stops early and gives nothing, and so does
  // "4294967296" for a 32-bit count, which is out of range.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string sentence(const SidebarRefusal& refusal) {
  switch (refusal.what) {
    case Refusal::InvalidSection:
      return "Invalid section name or ID";
    case Refusal::InvalidSectionId:
      return "Invalid section ID";
    case Refusal::InvalidMove:
      return "Invalid section move";
    case Refusal::InvalidMembership:
      return "Invalid section membership";
    case Refusal::SectionGone:
      return "Section no longer exists";
    // Borrows the wording of the preferences code so that the same refusal reads the same in both
    // places.
    case Refusal::SessionGone:
      return std::string(sentence(PreferenceRefusal::SessionGone));
    case Refusal::InvalidImport:
      return "Invalid section import";
    case Refusal::InvalidPinnedId:
      return "Invalid pinned session ID";
    case Refusal::TooManyPins:
      return "You can pin up to " + std::to_string(kMaxPinned) + " sessions";
    case Refusal::Order:
      return std::string(proto::sidebar_pins::message(refusal.order));
  }
  return "Invalid section name or ID";
}

}  // namespace

std::string to_string(const SidebarRefusal& refusal) {
  return crdt::shown_as_schema(sentence(refusal));
}

}  // namespace rovedizi::registry

namespace rovedizi::registry::sidebar_sections {

// Returns "pinned", a section id or an empty string. The location field decides unless it has no
// stamp or the pinned field's stamp is later; on equal stamps the location wins. Say a session got
// location "work" and its pinned field was later set to false: the result is empty, although the
// row still says "work". Callers fetch the pins row themselves, and it may be absent.
std::string session_location(const Registry& registry, std::string_view session,
                             const std::optional<RegistryRow>& pins_row) {
  auto pin_location = [&] {
    return pins_row && is_true(*pins_row, "pinned") ? std::string(kPinned) : std::string();
  };
  auto row = get_row(registry, kLocations, session);
  if (!row) return pin_location();
  const std::string* location_stamp = clock(*row, "location");
  if (!location_stamp) return pin_location();
  const std::string* pinned_stamp = pins_row ? clock(*pins_row, "pinned") : nullptr;
  if (pinned_stamp && *pinned_stamp > *location_stamp) return pin_location();
  const auto* location = find_field(*row, "location");
  return location && location->is_string() ? std::string(location->get_string()) : std::string();
}

// Finds members by walking all location rows and asking session_location about each, since the
// stored location alone may have been overruled by a later pin change.
std::vector<OrderedItem> location_members(const Registry& registry, std::string_view location) {
  std::vector<OrderedItem> members;
  for (const auto& row : list_rows(registry, kLocations)) {
    if (session_location(registry, row.id, get_row(registry, kPins, row.id)) != location) continue;
    OrderedItem item{row.id, valid_key(row)};
    if (item.key) {
      // A key left over from an earlier location does not count.
      const std::string* location_stamp = clock(row, "location");
      const std::string* key_stamp = clock(row, "orderKey");
      // assign_to_section stamps location and key together, so equal stamps count. If a later
      // write changes the location alone, the key keeps its older stamp and is dropped here; the
      // session then sorts after the keyed members, by id.
      bool counts = location_stamp ? (key_stamp && *key_stamp >= *location_stamp) : true;
      if (!counts) item.key.reset();
    }
    members.push_back(std::move(item));
  }
  sort_keyed_then_id(members);
  return members;
}

std::vector<std::pair<RegistryRow, std::optional<std::string>>> list_sections(
    const Registry& registry) {
  std::vector<std::pair<RegistryRow, std::optional<std::string>>> sections;
  for (auto& row : list_rows(registry, kSections)) {
    if (is_true(row, "deleted")) continue;
    // Has to be read before the row is moved into the list on the next line.
    auto key = valid_key(row);
    sections.emplace_back(std::move(row), std::move(key));
  }
  auto created = [](const RegistryRow& row) -> std::optional<std::string> {
    const auto* v = find_field(row, "createdAt");
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  // Sections with a key lead, by key and then id. create() writes no key, so new sections follow
  // in order of creation until a move gives them one.
  std::stable_sort(sections.begin(), sections.end(), [&](const auto& a, const auto& b) {
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    if (a.second) {
      if (*a.second != *b.second) return *a.second < *b.second;
      return a.first.id < b.first.id;
    }
    // Creation times are compared as text; create() stores a stamp there, not a number.
    auto ca = created(a.first);
    auto cb = created(b.first);
    if (ca != cb) return ca < cb;  // a section without a time comes first
    return a.first.id < b.first.id;
  });
  return sections;
}

// Stricter than row_exists: a section marked as deleted still has its row but does not exist here.
bool section_exists(const Registry& registry, std::string_view section_id) {
  auto row = get_row(registry, kSections, section_id);
  return row && !is_true(*row, "deleted");
}

// Raises the registry clock to the row's latest stamp, so that a write made next is stamped after
// what the row already holds, even if that came from a clock running ahead. The clock is not moved
// back. With the clock at 990 and counter 7, a stamp "1000-3-x" sets it to 1000 and 3; with the
// clock at 1000 and counter 5, it stays.
void advance_clock_to_row(Registry& registry, std::string_view table, std::string_view id) {
  auto row = get_row(registry, table, id);
  if (!row) return;
  auto stamp = latest_stamp(*row);
  if (!stamp) return;
  // Split at every "-": a stamp that starts with one has an empty first part and no time.
  std::string_view text = *stamp;
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return;
  std::string_view rest = text.substr(dash + 1);
  auto ms = parse_number<std::int64_t>(text.substr(0, dash), true);
  // Takes the text up to the next dash, or all of the rest when there is none. If either number
  // cannot be read, the clock stays as it is.
  auto counter = parse_number<std::uint32_t>(rest.substr(0, rest.find('-')), false);
  if (!ms || !counter) return;
  if (std::pair(*ms, *counter) > std::pair(registry.clock.last_ms, registry.clock.counter)) {
    registry.clock.last_ms = *ms;
    registry.clock.counter = *counter;
  }
}

// Both rows are looked at because session_location compares their stamps: a location stamped
// before the pinned field would have no effect.
void write_location(Registry& registry, std::string_view session, std::string_view location) {
  advance_clock_to_row(registry, kLocations, session);
  advance_clock_to_row(registry, kPins, session);
  write_field(registry, kLocations, session, OpKind::Upsert,
              FieldMap{{"location", boost::json::value(std::string(location))}});
}

// Works out the order key for one item among its neighbours and returns it with the stamp it was
// formed with. The item's own write is left to the caller, who must queue it with that same stamp
// and must have moved the clock up to the item's row beforehand. Keys for neighbours that lack one
// are queued here.
std::expected<std::pair<std::string, std::string>, SidebarRefusal> place_between(
    Registry& registry, std::string_view table, std::vector<OrderedItem> items,
    std::string_view item, const std::optional<std::string>& after,
    const std::optional<std::string>& before) {
  // The item's old position must not count, or it could end up as its own neighbour.
  std::erase_if(items, [&](const OrderedItem& i) { return i.id == item; });
  // A place next to a keyless entry cannot be expressed as a key, so the gaps are filled first.
  // With a keyed and b and c not, b gets a key after a's and c one after b's; an item placed after
  // b then fits between those two.
  if (std::any_of(items.begin(), items.end(), [](const auto& i) { return !i.key; })) {
    std::optional<std::string> last;
    for (const auto& i : items) {
      if (i.key) last = i.key;
    }
    // When no key fits after the last one, every entry is given a fresh short key.
    bool probe_ok = key_between(last, std::nullopt, "probe").has_value();
    // Starting from the last key leaves the keyed entries alone. Starting from nothing rewrites
    // them all in list order, so what the user sees does not change.
    std::optional<std::string> bound = probe_ok ? last : std::nullopt;
    for (auto& entry : items) {
      if (probe_ok && entry.key) continue;
      // The new key must be stamped no earlier than the entry's location, or location_members
      // would discard it as left over.
      advance_clock_to_row(registry, table, entry.id);
      std::string stamp = next_hlc(registry);
      auto key = key_between(bound, std::nullopt, stamp);
      if (!key) return std::unexpected(key.error());
      queue_key(registry, table, entry.id, FieldMap{{"orderKey", boost::json::value(*key)}}, stamp);
      entry.key = *key;
      bound = *key;
    }
  }
  // By now the entries all have keys, so an empty bound below can only mean the start or the end
  // of the list.
  std::size_t at = placement(items, after, before);
  std::optional<std::string> lower = at > 0 ? items[at - 1].key : std::nullopt;
  std::optional<std::string> upper = at < items.size() ? items[at].key : std::nullopt;
  std::string stamp = next_hlc(registry);
  auto key = key_between(lower, upper, stamp);
  if (!key) return std::unexpected(key.error());
  return std::make_pair(std::move(*key), std::move(stamp));
}

// Puts a session into a section at the wanted place. That the section and the chat exist is for
// the caller to check.
std::expected<void, SidebarRefusal> assign_to_section(Registry& registry, std::string_view session,
                                                      std::string_view section,
                                                      const std::optional<std::string>& after,
                                                      const std::optional<std::string>& before) {
  // Done before place_between because that call draws the stamp this write will carry, and the
  // stamp has to be later than those of both rows.
  advance_clock_to_row(registry, kLocations, session);
  advance_clock_to_row(registry, kPins, session);
  auto placed = place_between(registry, kLocations, location_members(registry, section), session,
                              after, before);
  if (!placed) return std::unexpected(placed.error());
  FieldMap set;
  set["location"] = std::string(section);
  set["orderKey"] = placed->first;
  // Location and key go out as one operation with one stamp, which is what makes location_members
  // accept the key.
  queue_key(registry, kLocations, session, std::move(set), placed->second);
  return {};
}

namespace {

// Does nothing for a missing or deleted section, so a late collapse does not leave a row with no
// name.
void collapse(Registry& registry, const std::string& id, bool collapsed) {
  if (!section_exists(registry, id)) return;
  advance_clock_to_row(registry, kSections, id);
  write_field(registry, kSections, id, OpKind::Upsert, FieldMap{{"collapsed", collapsed}});
}

// The id of a deleted section is not taken into use again, and the existing row is left as it is.
void create(Registry& registry, const std::string& id, const std::string& name) {
  if (row_exists(registry, kSections, id)) return;  // a deleted section counts as existing
  std::string stamp = next_hlc(registry);
  FieldMap set;
  set["collapsed"] = false;
  set["createdAt"] = stamp;
  set["deleted"] = false;
  set["name"] = name;
  write_field(registry, kSections, id, OpKind::Upsert, std::move(set));
}

}  // namespace

// Checks the form of the request before writing anything. A rename, collapse or move of a section
// that is gone succeeds without touching it, while assigning to such a section is refused.
std::expected<void, SidebarRefusal> apply_section_change(Registry& registry,
                                                         const SidebarSectionChange& change) {
  using Action = SidebarSectionChange::Action;
  // An id that was not given passes. The flag picks the rule: section ids also exclude "pinned",
  // session ids do not.
  auto opt_valid = [](const std::optional<std::string>& id, bool section) {
    return !id || (section ? valid_section_id(*id) : is_valid_row_id(*id));
  };
  switch (change.action) {
    case Action::Create:
    case Action::Rename: {
      if (!valid_section_id(change.id) || !acceptable_name(change.name)) {
        return refuse(Refusal::InvalidSection);
      }
      sidebar_pins::mark_pins_initialized(registry);
      if (change.action == Action::Create) {
        create(registry, change.id, change.name);
      } else if (section_exists(registry, change.id)) {
        advance_clock_to_row(registry, kSections, change.id);
        write_field(registry, kSections, change.id, OpKind::Upsert,
                    FieldMap{{"name", boost::json::value(change.name)}});
      }
      return {};
    }
    case Action::Collapse:
    case Action::Delete: {
      if (!valid_section_id(change.id)) return refuse(Refusal::InvalidSectionId);
      sidebar_pins::mark_pins_initialized(registry);
      if (change.action == Action::Collapse) {
        collapse(registry, change.id, change.collapsed);
      } else {
        advance_clock_to_row(registry, kSections, change.id);
        // The row is marked, not removed. list_sections then passes over it and create() finds the
        // id taken. Its members' location rows are left alone.
        write_field(registry, kSections, change.id, OpKind::Upsert, FieldMap{{"deleted", true}});
      }
      return {};
    }
    case Action::Move: {
      if (!valid_section_id(change.id) || !opt_valid(change.after, true) ||
          !opt_valid(change.before, true)) {
        return refuse(Refusal::InvalidMove);
      }
      sidebar_pins::mark_pins_initialized(registry);
      if (!section_exists(registry, change.id)) return {};
      advance_clock_to_row(registry, kSections, change.id);
      std::vector<OrderedItem> items;
      // The sections are passed in the order they are shown in, keyless ones included, so that
      // place_between can give those a key without reordering them.
      for (auto& [row, key] : list_sections(registry)) items.push_back({row.id, key});
      auto placed = place_between(registry, kSections, std::move(items), change.id, change.after,
                                  change.before);
      if (!placed) return std::unexpected(placed.error());
      queue_key(registry, kSections, change.id,
                FieldMap{{"orderKey", boost::json::value(placed->first)}}, placed->second);
      return {};
    }
    case Action::Assign: {
      if (!is_valid_row_id(change.session_id) || !opt_valid(change.section_id, true) ||
          !opt_valid(change.after, false) || !opt_valid(change.before, false)) {
        return refuse(Refusal::InvalidMembership);
      }
      sidebar_pins::mark_pins_initialized(registry);
      if (change.section_id && !section_exists(registry, *change.section_id)) {
        return refuse(Refusal::SectionGone);
      }
      if (!row_exists(registry, "chats", change.session_id)) return refuse(Refusal::SessionGone);
      // The pinned field is cleared before the location is written, so the location gets the later
      // stamp and decides where the session appears.
      advance_clock_to_row(registry, kPins, change.session_id);
      write_field(registry, kPins, change.session_id, OpKind::Upsert, FieldMap{{"pinned", false}});
      if (!change.section_id) {
        write_location(registry, change.session_id, "");
        return {};
      }
      auto assigned = assign_to_section(registry, change.session_id, *change.section_id,
                                        change.after, change.before);
      if (!assigned) return assigned;
      // Opens the section so that the session just put there is visible.
      collapse(registry, *change.section_id, false);
      return {};
    }
    case Action::Import: {
      // The whole import is checked before the first write, so one bad id in a later section
      // leaves the earlier ones unwritten too.
      for (const auto& section : change.sections) {
        bool ok = valid_section_id(section.id) && acceptable_name(section.name) &&
                  std::all_of(section.session_ids.begin(), section.session_ids.end(),
                              [](const std::string& s) { return is_valid_row_id(s); });
        if (!ok) return refuse(Refusal::InvalidImport);
      }
      sidebar_pins::mark_pins_initialized(registry);
      for (const auto& section : change.sections) {
        // A section whose row is already there, even one marked as deleted, is skipped together
        // with its sessions, so an import does not override earlier changes to it.
        if (row_exists(registry, kSections, section.id)) continue;
        create(registry, section.id, section.name);
        for (const auto& session : section.session_ids) {
          // Sessions that already have a location row, are pinned or have lost their chat keep
          // their state; an import fills in places but does not move anything.
          if (row_exists(registry, kLocations, session)) continue;
          auto pinned = sidebar_pins::read_pinned(registry);
          if (std::any_of(pinned.begin(), pinned.end(),
                          [&](const auto& p) { return p.first == session; })) {
            continue;
          }
          if (!row_exists(registry, "chats", session)) continue;
          // With no neighbours given the session goes to the end of the section, which keeps the
          // order of the imported list.
          auto assigned =
              assign_to_section(registry, session, section.id, std::nullopt, std::nullopt);
          if (!assigned) return assigned;
        }
        collapse(registry, section.id, section.collapsed);
      }
      return {};
    }
  }
  return {};
}

// No value means the sidebar was never set up, which differs from a state with no sections and no
// pins.
std::optional<SidebarState> read_sidebar_state(const Registry& registry) {
  if (!sidebar_pins::pins_initialized(registry)) return std::nullopt;
  SidebarState state;
  for (const auto& [row, key] : list_sections(registry)) {
    const auto* name = find_field(row, "name");
    // A section without a text name is left out of the result, though its row remains.
    if (!name || !name->is_string()) continue;
    SidebarSection section;
    section.id = row.id;
    section.name = std::string(name->get_string());
    const auto* collapsed = find_field(row, "collapsed");
    section.collapsed = collapsed && collapsed->is_bool() && collapsed->get_bool();
    for (auto& member : location_members(registry, row.id))
      section.session_ids.push_back(member.id);
    state.sections.push_back(std::move(section));
  }
  for (auto& [id, key] : sidebar_pins::read_pinned(registry)) state.pinned.push_back(id);
  return state;
}

}  // namespace rovedizi::registry::sidebar_sections

namespace rovedizi::registry::sidebar_pins {

// Gives pairs of id and key, ordered by key and then id. Having a pins row is not enough: the key
// must be valid and session_location must place the session among the pinned.
std::vector<std::pair<std::string, std::string>> read_pinned(const Registry& registry) {
  std::vector<std::pair<std::string, std::string>> pinned;
  for (auto& row : list_rows(registry, kPins)) {
    auto key = valid_key(row);
    if (!key) continue;
    // Copied first because the row is moved into the call below.
    std::string id = row.id;
    if (sidebar_sections::session_location(registry, id,
                                           std::optional<RegistryRow>(std::move(row))) != kPinned) {
      continue;
    }
    pinned.emplace_back(std::move(id), std::move(*key));
  }
  std::sort(pinned.begin(), pinned.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second, a.first) < std::tie(b.second, b.first);
  });
  return pinned;
}

// The presence of the row is what counts; the value of its field is not read.
bool pins_initialized(const Registry& registry) {
  return row_exists(registry, "preferences", kPins);
}

void mark_pins_initialized(Registry& registry) {
  if (pins_initialized(registry)) return;
  write_field(registry, "preferences", kPins, OpKind::Upsert, FieldMap{{"initialized", true}});
}

// Pins, unpins or moves one session. A new pin needs an existing chat, while unpinning and moving
// do not ask for one.
std::expected<void, SidebarRefusal> apply_pin_change(Registry& registry,
                                                     const SidebarPinChange& change) {
  using Action = SidebarPinChange::Action;
  if (change.action == Action::Section) {
    return sidebar_sections::apply_section_change(registry, change.change);
  }
  const std::string& session = change.session_id;
  if (!is_valid_row_id(session)) return refuse(Refusal::InvalidPinnedId);
  // Before the sidebar is initialized no session counts as pinned, here and where a pin goes.
  std::vector<std::string> pinned_ids;
  // Must be read before mark_pins_initialized below, after which even a sidebar that was never set
  // up would give a state.
  const auto state = sidebar_sections::read_sidebar_state(registry);
  if (state) pinned_ids = state->pinned;
  bool is_pinned = std::find(pinned_ids.begin(), pinned_ids.end(), session) != pinned_ids.end();
  if (change.action == Action::Pin) {
    // The limit applies to additions. With 199 pinned one more is accepted, with 200 it is
    // refused, and pinning an already pinned session again passes at the limit.
    if (!is_pinned && pinned_ids.size() >= kMaxPinned) return refuse(Refusal::TooManyPins);
    if (!row_exists(registry, "chats", session)) return refuse(Refusal::SessionGone);
  }
  mark_pins_initialized(registry);
  sidebar_sections::advance_clock_to_row(registry, kLocations, session);
  sidebar_sections::advance_clock_to_row(registry, kPins, session);
  if (change.action == Action::Unpin) {
    // Clears the "pinned" location left by an earlier pin, so that both rows agree that the
    // session is no longer pinned.
    if (is_pinned) sidebar_sections::write_location(registry, session, "");
    write_field(registry, kPins, session, OpKind::Upsert, FieldMap{{"pinned", false}});
    return {};
  }
  // Moving a session that is not pinned succeeds without giving it a key.
  if (change.action == Action::Move && !is_pinned) return {};

  // read_pinned returns keyed sessions alone, so no gaps need filling here as they do in
  // place_between.
  std::vector<OrderedItem> items;
  if (state) {
    for (auto& [id, key] : read_pinned(registry)) {
      if (id != session) items.push_back({id, key});
    }
  }
  // With a, b and c pinned, moving c after a leaves a and b in the list and gives index 1, so the
  // new key lies between theirs.
  std::size_t at = placement(items, change.after, change.before);
  std::optional<std::string> lower = at > 0 ? items[at - 1].key : std::nullopt;
  std::optional<std::string> upper = at < items.size() ? items[at].key : std::nullopt;
  std::string stamp = next_hlc(registry);
  // Formed before the location is written, so a failure returns with the session's location and
  // pin fields as they were.
  auto key = key_between(lower, upper, stamp);
  if (!key) return std::unexpected(key.error());
  FieldMap set;
  set["orderKey"] = *key;
  if (change.action == Action::Pin) {
    set["pinned"] = true;
    sidebar_sections::write_location(registry, session, kPinned);
  }
  // A move sets the key alone. The pinned field keeps its stamp, so the comparison in
  // session_location comes out as before.
  queue_key(registry, kPins, session, std::move(set), std::move(stamp));
  return {};
}

}  // namespace rovedizi::registry::sidebar_pins
