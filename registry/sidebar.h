#pragma once

// The sidebar in the registry: pinned sessions ("sidebarPins"), each session's location
// ("sidebarLocations"), the user's sections ("sidebarSections") and the initialized marker
// (preferences row "sidebarPins"), with the appliers of pin and section changes. A refused
// change is a SidebarRefusal case. Every function runs under the registry's lock.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/pin_order.h"
#include "registry/registry.h"

namespace rovedizi::registry {

struct SidebarSection {
  std::string id;
  std::string name;
  std::vector<std::string> session_ids;
  bool collapsed = false;
  bool operator==(const SidebarSection&) const = default;
};

struct SidebarState {
  std::vector<std::string> pinned;
  std::vector<SidebarSection> sections;
  bool operator==(const SidebarState&) const = default;
};

struct SidebarSectionChange {
  enum class Action { Create, Rename, Collapse, Delete, Assign, Import, Move };
  Action action = Action::Create;
  std::string id;  // create, rename, collapse, delete, move
  std::string name;
  bool collapsed = false;
  std::string session_id;  // assign
  std::optional<std::string> section_id;
  std::optional<std::string> after;
  std::optional<std::string> before;
  std::vector<SidebarSection> sections;  // import
};

struct SidebarPinChange {
  enum class Action { Pin, Move, Unpin, Section };
  Action action = Action::Pin;
  std::string session_id;
  std::optional<std::string> after;
  std::optional<std::string> before;
  SidebarSectionChange change;  // section
};

// Why a pin or section change is refused: one sentence per case, or the pin order's failure
// when no key fits between an item's neighbours.
struct SidebarRefusal {
  enum class Case {
    InvalidSection,     // a section's name or ID
    InvalidSectionId,   // a section's ID
    InvalidMove,        // a section moved beside itself or an unknown one
    InvalidMembership,  // a session assigned to no section or one that is not there
    SectionGone,
    SessionGone,
    InvalidImport,
    InvalidPinnedId,
    TooManyPins,  // more than the pinned sessions a sidebar holds
    Order,        // no order key could be made
  };
  Case what = Case::InvalidSection;
  proto::sidebar_pins::PinOrderError order = {};  // Order
  bool operator==(const SidebarRefusal&) const = default;
};
// "schema: " and the sentence, as the registry document's refusals read ("schema: Invalid
// section name or ID", "schema: Session no longer exists"), or "schema: " and the pin order's
// own text.
std::string to_string(const SidebarRefusal& refusal);

// An item of an ordered sidebar list and its order key, when it has a usable one.
struct OrderedItem {
  std::string id;
  std::optional<std::string> key;
  bool operator==(const OrderedItem&) const = default;
};

}  // namespace rovedizi::registry

namespace rovedizi::registry::sidebar_pins {

std::expected<void, SidebarRefusal> apply_pin_change(Registry& registry,
                                                     const SidebarPinChange& change);
// The pinned sessions as (id, order key) pairs, by key then id.
std::vector<std::pair<std::string, std::string>> read_pinned(const Registry& registry);
bool pins_initialized(const Registry& registry);
void mark_pins_initialized(Registry& registry);

}  // namespace rovedizi::registry::sidebar_pins

namespace rovedizi::registry::sidebar_sections {

std::expected<void, SidebarRefusal> apply_section_change(Registry& registry,
                                                         const SidebarSectionChange& change);
// Absent until the sidebar has been initialized.
std::optional<SidebarState> read_sidebar_state(const Registry& registry);
std::vector<OrderedItem> location_members(const Registry& registry, std::string_view location);
std::vector<std::pair<RegistryRow, std::optional<std::string>>> list_sections(
    const Registry& registry);
std::string session_location(const Registry& registry, std::string_view session,
                             const std::optional<RegistryRow>& pins_row);
bool section_exists(const Registry& registry, std::string_view section_id);
// Raises the clock past every stamp on one row, so the next write to it wins everywhere.
void advance_clock_to_row(Registry& registry, std::string_view table, std::string_view id);
void write_location(Registry& registry, std::string_view session, std::string_view location);
std::expected<void, SidebarRefusal> assign_to_section(Registry& registry, std::string_view session,
                                                      std::string_view section,
                                                      const std::optional<std::string>& after,
                                                      const std::optional<std::string>& before);
// A key for `item` among `items` placed by its neighbours, with the stamp the caller writes
// it under; entries without keys get keys first.
std::expected<std::pair<std::string, std::string>, SidebarRefusal> place_between(
    Registry& registry, std::string_view table, std::vector<OrderedItem> items,
    std::string_view item, const std::optional<std::string>& after,
    const std::optional<std::string>& before);

}  // namespace rovedizi::registry::sidebar_sections
