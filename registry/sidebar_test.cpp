/*
 * Applies pin and section changes to a test registry and reads the outcome back through the
 * sidebar's own readers. The helpers build a change, send it through apply_pin_change even when it
 * concerns a section, and turn the result into text that is empty on success. Each test that needs
 * a registry makes its own, but the steps inside a test build on one another, because a change is
 * placed among the rows that earlier ones left. Where the appliers alone would not reach a state,
 * such as an oversized key, an early pin row or a malformed stamp, the test writes the row
 * directly.
 */
#include "registry/sidebar.h"

#include <gtest/gtest.h>

#include "proto/pin_order.h"
#include "registry/testing/fixtures.h"

namespace rovedizi::registry {
namespace {

using testing::add_chat;
using testing::TestRegistry;
using PinAction = SidebarPinChange::Action;
using SectionAction = SidebarSectionChange::Action;

// With both neighbours left out, a new pin goes to the end of the list. An accepted change can
// still be one that wrote nothing, so callers check the resulting list as well.
std::expected<void, SidebarRefusal> pin(Registry& r, PinAction action, std::string session,
                                        std::optional<std::string> after = std::nullopt,
                                        std::optional<std::string> before = std::nullopt) {
  SidebarPinChange change;
  change.action = action;
  change.session_id = std::move(session);
  change.after = std::move(after);
  change.before = std::move(before);
  return sidebar_pins::apply_pin_change(r, change);
}

// Wraps the section change in a pin change, so these tests also cover the dispatch on the Section
// action and not just apply_section_change.
std::expected<void, SidebarRefusal> section(Registry& r, SidebarSectionChange change) {
  SidebarPinChange wrapper;
  wrapper.action = PinAction::Section;
  wrapper.change = std::move(change);
  return sidebar_pins::apply_pin_change(r, wrapper);
}

// Fills in the ID and name only. Neighbours and the collapsed flag keep their defaults until the
// test sets them, and Assign and Import use other fields altogether.
SidebarSectionChange make(SectionAction action, std::string id, std::string name = "") {
  SidebarSectionChange c;
  c.action = action;
  c.id = std::move(id);
  c.name = std::move(name);
  return c;
}

// Success gives an empty string, which no refusal can give since their texts start with "schema:
// ". Comparing with "" therefore asserts success and prints the refusal when it fails.
std::string refusal(const std::expected<void, SidebarRefusal>& r) {
  return r ? std::string() : to_string(r.error());
}

// Gives an empty list both when nothing is pinned and when the sidebar has no state yet. A test
// that must tell these apart reads the state itself.
std::vector<std::string> pinned(const Registry& r) {
  auto state = sidebar_sections::read_sidebar_state(r);
  return state ? state->pinned : std::vector<std::string>{};
}

TEST(SidebarPins, PinPlacesByNeighboursAndKeysStayValid) {
  TestRegistry t;
  for (const char* id : {"a", "b", "c", "n"}) add_chat(t.replica, id);
  ASSERT_EQ(refusal(pin(t.replica, PinAction::Pin, "a")), "");
  ASSERT_EQ(refusal(pin(t.replica, PinAction::Pin, "b")), "");
  EXPECT_EQ(pinned(t.replica), (std::vector<std::string>{"a", "b"}));
  // "before" unknown and "after" the first: second place.
  ASSERT_EQ(refusal(pin(t.replica, PinAction::Pin, "n", "a", "nope")), "");
  EXPECT_EQ(pinned(t.replica), (std::vector<std::string>{"a", "n", "b"}));
  // Only the lower neighbour is given, and that is enough: "b" leaves the end of a, n, b and lands
  // in front of "a".
  ASSERT_EQ(refusal(pin(t.replica, PinAction::Move, "b", std::nullopt, "a")), "");
  EXPECT_EQ(pinned(t.replica), (std::vector<std::string>{"b", "a", "n"}));
  // Valid keys are what later placements are computed from, so they are checked after an insertion
  // between two pins and a move to the front.
  for (const auto& [id, key] : sidebar_pins::read_pinned(t.replica)) {
    EXPECT_TRUE(proto::sidebar_pins::is_valid_key(key)) << id;
  }
  // Moving a session that is not pinned changes nothing.
  std::size_t queued = t.replica.pending.size();
  // "c" has a chat, so the session itself is no reason to refuse. The move succeeds, and the
  // unchanged length of the pending queue is what shows that no write was made.
  ASSERT_EQ(refusal(pin(t.replica, PinAction::Move, "c")), "");
  EXPECT_EQ(t.replica.pending.size(), queued);
  ASSERT_EQ(refusal(pin(t.replica, PinAction::Unpin, "a")), "");
  EXPECT_EQ(pinned(t.replica), (std::vector<std::string>{"b", "n"}));
}

TEST(SidebarPins, Refusals) {
  TestRegistry t;
  struct Case {
    PinAction action;
    std::string session;
    const char* message;
  };
  // The form of the ID is checked for Unpin as well as Pin, but only Pin needs the session to
  // exist. Unpinning "missing" succeeds, so a pin whose chat is gone can still be removed.
  const Case cases[] = {
      {PinAction::Pin, "a b", "schema: Invalid pinned session ID"},
      {PinAction::Unpin, "", "schema: Invalid pinned session ID"},
      {PinAction::Pin, std::string(257, 'x'), "schema: Invalid pinned session ID"},
      {PinAction::Pin, "missing", "schema: Session no longer exists"},
      {PinAction::Unpin, "missing", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(pin(t.replica, c.action, c.session)), c.message) << c.session;
  }
}

TEST(SidebarRefusal, EachCaseReadsAsTheDocumentsRefusal) {
  using Case = SidebarRefusal::Case;
  using proto::sidebar_pins::PinOrderError;
  // The pin order's error matters only in the Order rows, where it selects the text; the other
  // rows leave it at its default. Nothing ties this table to the enum, so a new case needs a row
  // added by hand.
  const std::pair<SidebarRefusal, const char*> rows[] = {
      {{Case::InvalidSection}, "schema: Invalid section name or ID"},
      {{Case::InvalidSectionId}, "schema: Invalid section ID"},
      {{Case::InvalidMove}, "schema: Invalid section move"},
      {{Case::InvalidMembership}, "schema: Invalid section membership"},
      {{Case::SectionGone}, "schema: Section no longer exists"},
      {{Case::SessionGone}, "schema: Session no longer exists"},
      {{Case::InvalidImport}, "schema: Invalid section import"},
      {{Case::InvalidPinnedId}, "schema: Invalid pinned session ID"},
      {{Case::TooManyPins}, "schema: You can pin up to 200 sessions"},
      {{Case::Order, PinOrderError::InvalidBounds}, "schema: Invalid pin ordering bounds"},
      {{Case::Order, PinOrderError::KeyTooLong}, "schema: Pin ordering key is too long"},
  };
  for (const auto& [refusal, text] : rows) EXPECT_EQ(to_string(refusal), text);
}

TEST(SidebarPins, AtMost200Pinned) {
  TestRegistry t;
  // One chat more than the limit, so that "s200" exists and its refusal can come only from the
  // count of pins, not from a missing session.
  for (int i = 0; i < 201; ++i) add_chat(t.replica, "s" + std::to_string(i));
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(refusal(pin(t.replica, PinAction::Pin, "s" + std::to_string(i))), "") << i;
  }
  EXPECT_EQ(refusal(pin(t.replica, PinAction::Pin, "s200")),
            "schema: You can pin up to 200 sessions");
  // "s5" is already among the 200, so pinning it again adds nothing to the count. It is accepted
  // at the limit and moves to the front.
  EXPECT_EQ(refusal(pin(t.replica, PinAction::Pin, "s5", std::nullopt, "s0")), "");
  EXPECT_EQ(pinned(t.replica).front(), "s5");
}

TEST(SidebarState, AbsentUntilFirstAcceptedEdit) {
  TestRegistry t;
  EXPECT_FALSE(sidebar_sections::read_sidebar_state(t.replica));
  // A malformed ID is refused before anything is set up, so the state is still absent afterwards.
  EXPECT_NE(refusal(pin(t.replica, PinAction::Pin, "a b")), "");
  EXPECT_FALSE(sidebar_sections::read_sidebar_state(t.replica));
  SidebarSectionChange assign;
  assign.action = SectionAction::Assign;
  assign.session_id = "missing";
  // This change is refused too, yet the state exists afterwards with empty lists. A refusal
  // therefore does not prove that the registry was left uninitialized.
  EXPECT_EQ(refusal(section(t.replica, assign)), "schema: Session no longer exists");
  auto state = sidebar_sections::read_sidebar_state(t.replica);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->pinned.empty() && state->sections.empty());
}

TEST(SidebarSections, CreateRenameDeleteRules) {
  TestRegistry t;
  // "pinned" is reserved: it names the pinned list as a location, so no section may take it even
  // with a good name.
  EXPECT_EQ(refusal(section(t.replica, make(SectionAction::Create, "pinned", "P"))),
            "schema: Invalid section name or ID");
  EXPECT_EQ(refusal(section(t.replica, make(SectionAction::Create, "s", "   "))),
            "schema: Invalid section name or ID");
  // White space is Unicode's: no-break and ideographic spaces make a blank name too.
  EXPECT_EQ(refusal(section(t.replica, make(SectionAction::Create, "s", "\u00a0\u3000 "))),
            "schema: Invalid section name or ID");
  EXPECT_EQ(refusal(section(t.replica, make(SectionAction::Create, "s", std::string(121, 'n')))),
            "schema: Invalid section name or ID");
  // 1 + 118 + 1 makes 120 characters, one fewer than the name refused above. It is accepted and
  // stored with its outer spaces: blankness is tested on the name, but the name is not trimmed.
  const std::string spaced = " " + std::string(118, 'n') + " ";
  ASSERT_EQ(refusal(section(t.replica, make(SectionAction::Create, "s", spaced))), "");
  auto state = *sidebar_sections::read_sidebar_state(t.replica);
  ASSERT_EQ(state.sections.size(), 1u);
  EXPECT_EQ(state.sections[0].name, spaced);
  ASSERT_EQ(refusal(section(t.replica, make(SectionAction::Rename, "s", "Work"))), "");
  EXPECT_EQ(sidebar_sections::read_sidebar_state(t.replica)->sections[0].name, "Work");

  EXPECT_EQ(refusal(section(t.replica, make(SectionAction::Delete, "pinned"))),
            "schema: Invalid section ID");
  // Deleting a section that was never created succeeds and leaves a row marked deleted. That mark
  // outlasts a later Create, which reports success but does not bring "ghost" back, so the list
  // still holds just "s".
  ASSERT_EQ(refusal(section(t.replica, make(SectionAction::Delete, "ghost"))), "");
  EXPECT_EQ(get_row(t.replica, "sidebarSections", "ghost")->fields.at("deleted"), true);
  ASSERT_EQ(refusal(section(t.replica, make(SectionAction::Create, "ghost", "G"))), "");
  EXPECT_FALSE(sidebar_sections::section_exists(t.replica, "ghost"));
  EXPECT_EQ(sidebar_sections::read_sidebar_state(t.replica)->sections.size(), 1u);
}

TEST(SidebarSections, AssignOpensSectionAndUnpins) {
  TestRegistry t;
  add_chat(t.replica, "x");
  add_chat(t.replica, "y");
  ASSERT_EQ(refusal(section(t.replica, make(SectionAction::Create, "s", "S"))), "");
  // The section is collapsed and "x" pinned beforehand, so that the assignment has something to
  // undo: it must open the section and take "x" off the pinned list.
  auto collapse = make(SectionAction::Collapse, "s");
  collapse.collapsed = true;
  ASSERT_EQ(refusal(section(t.replica, collapse)), "");
  ASSERT_EQ(refusal(pin(t.replica, PinAction::Pin, "x")), "");

  SidebarSectionChange assign;
  assign.action = SectionAction::Assign;
  assign.session_id = "x";
  assign.section_id = "s";
  ASSERT_EQ(refusal(section(t.replica, assign)), "");
  // The same change is reused, so section_id is still "s". With "x" as the lower neighbour, "y"
  // goes in front of it.
  assign.session_id = "y";
  assign.before = "x";
  ASSERT_EQ(refusal(section(t.replica, assign)), "");
  auto state = *sidebar_sections::read_sidebar_state(t.replica);
  EXPECT_TRUE(state.pinned.empty());
  ASSERT_EQ(state.sections.size(), 1u);
  EXPECT_FALSE(state.sections[0].collapsed);
  EXPECT_EQ(state.sections[0].session_ids, (std::vector<std::string>{"y", "x"}));

  assign.section_id = "nope";
  EXPECT_EQ(refusal(section(t.replica, assign)), "schema: Section no longer exists");
  // The reserved ID is refused as a membership, not as a section that is gone, which sets it apart
  // from the unknown "nope" above.
  assign.section_id = "pinned";
  EXPECT_EQ(refusal(section(t.replica, assign)), "schema: Invalid section membership");
}

TEST(SidebarSections, ImportSkipsExistingSectionsAndPlacedSessions) {
  TestRegistry t;
  for (const char* id : {"p", "q", "r"}) add_chat(t.replica, id);
  ASSERT_EQ(refusal(pin(t.replica, PinAction::Pin, "p")), "");
  ASSERT_EQ(refusal(section(t.replica, make(SectionAction::Create, "old", "Old"))), "");
  // "old" exists, so its entry is skipped whole: the name stays "Old" and "q" does not join it.
  // "new" is created collapsed, but of its three sessions "p" is already pinned and "gone" has no
  // chat, which leaves "r".
  SidebarSectionChange import;
  import.action = SectionAction::Import;
  import.sections = {{"old", "Renamed", {"q"}, true}, { "new", "New", {"p", "r", "gone"}, true }};
  ASSERT_EQ(refusal(section(t.replica, import)), "");
  auto state = *sidebar_sections::read_sidebar_state(t.replica);
  EXPECT_EQ(state.pinned, std::vector<std::string>{"p"});
  ASSERT_EQ(state.sections.size(), 2u);
  EXPECT_EQ(state.sections[0].name, "Old");
  EXPECT_TRUE(state.sections[0].session_ids.empty());
  EXPECT_EQ(state.sections[1].session_ids, std::vector<std::string>{"r"});
  EXPECT_TRUE(state.sections[1].collapsed);
  import.sections = {{ "bad id", "x", {}, false }};
  EXPECT_EQ(refusal(section(t.replica, import)), "schema: Invalid section import");
}

TEST(SidebarSections, MoveKeysUnkeyedSectionsFirst) {
  TestRegistry t;
  for (const char* id : {"one", "two", "three"}) {
    ASSERT_EQ(refusal(section(t.replica, make(SectionAction::Create, id, id))), "");
  }
  // Only "three" is moved, yet all three sections must hold a key afterwards, because a place
  // before "one" can be kept only if its neighbours have keys to compare with.
  auto move = make(SectionAction::Move, "three");
  move.before = "one";
  ASSERT_EQ(refusal(section(t.replica, move)), "");
  std::vector<std::string> order;
  auto state = *sidebar_sections::read_sidebar_state(t.replica);
  for (const auto& s : state.sections) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"three", "one", "two"}));
  for (const auto& [row, key] : sidebar_sections::list_sections(t.replica)) {
    EXPECT_TRUE(key) << row.id;
  }
  // The pinned list is not a section, so it cannot serve as a neighbour in a move.
  move.before = "pinned";
  EXPECT_EQ(refusal(section(t.replica, move)), "schema: Invalid section move");
}

// When no key fits after the last keyed section, every section is keyed again in its order,
// the keyed ones too, and the move still lands where asked.
TEST(SidebarSections, MoveRekeysEverySectionWhenNoKeyFitsAfterTheLast) {
  TestRegistry t;
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_EQ(refusal(section(t.replica, make(SectionAction::Create, id, id))), "");
  }
  const std::string longest(8000, 'f');
  // Written straight to the row, since placement would not produce such a key. "b" and "c" have to
  // follow "a", and nothing fits after its 8000 characters.
  write_field(t.replica, "sidebarSections", "a", OpKind::Upsert,
              FieldMap{{"orderKey", boost::json::value(longest)}});
  auto move = make(SectionAction::Move, "c");
  move.after = "b";
  ASSERT_EQ(refusal(section(t.replica, move)), "");
  std::vector<std::string> order;
  for (const auto& [row, key] : sidebar_sections::list_sections(t.replica)) {
    order.push_back(row.id);
    ASSERT_TRUE(key) << row.id;
    // The bound shows that "a" lost its 8000-character key too; keying just "b" and "c" would fail
    // here.
    EXPECT_LT(key->size(), 1000u) << row.id;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SidebarLocation, LaterWriteWins) {
  TestRegistry t;
  add_chat(t.replica, "x");
  ASSERT_EQ(refusal(section(t.replica, make(SectionAction::Create, "s", "S"))), "");
  // A pin written after the location wins when the pin row has a valid key.
  sidebar_sections::write_location(t.replica, "x", "s");
  ASSERT_EQ(refusal(pin(t.replica, PinAction::Pin, "x")), "");
  EXPECT_EQ(pinned(t.replica), std::vector<std::string>{"x"});
  // A location written later puts it in the section again.
  sidebar_sections::write_location(t.replica, "x", "s");
  // No Unpin was sent in between. The newer location alone takes "x" off the pinned list.
  auto state = *sidebar_sections::read_sidebar_state(t.replica);
  EXPECT_TRUE(state.pinned.empty());
  EXPECT_EQ(state.sections[0].session_ids, std::vector<std::string>{"x"});
  // Its old key was written before the new location, so it is listed without one.
  auto members = sidebar_sections::location_members(t.replica, "s");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_FALSE(members[0].key);
}

TEST(SidebarClock, CatchUpRaisesClockPastRow) {
  TestRegistry t("d1", 100);
  RowOp op = testing::op(OpKind::Upsert, "sidebarPins", "x", format_stamp(5000, 7, "other"),
                         FieldMap{{"pinned", true}});
  apply_op_locally(t.replica, op);
  sidebar_sections::advance_clock_to_row(t.replica, "sidebarPins", "x");
  EXPECT_EQ(t.replica.clock, (HlcClock{5000, 7}));
  // Making a stamp also moves the clock, here from (5000, 7) to (5000, 8). The last check counts
  // on that: the row's stamp is now older than the clock, so the second catch-up must change
  // nothing.
  EXPECT_GT(next_hlc(t.replica), op.hlc);
  // A row with older stamps leaves the clock alone.
  sidebar_sections::advance_clock_to_row(t.replica, "sidebarPins", "x");
  EXPECT_EQ(t.replica.clock, (HlcClock{5000, 8}));
}

// The catch-up reads a row's newest stamp as its parts between "-": a time, then a counter.
TEST(SidebarClock, CatchUpReadsOnlyAStampsTimeAndCounter) {
  struct Case {
    const char* stamp;
    HlcClock after;  // from a clock at (-20000, 0)
  };
  // Leading zeros, a plus sign and a missing third part are all accepted. An empty part, trailing
  // letters or a counter of 4294967296, one more than 32 bits hold, makes the stamp unreadable,
  // and the clock then stays where it was.
  const Case cases[] = {
      {"0000000009000-000003-other", {9000, 3}},
      {"+0000000009000-+000003-other", {9000, 3}},
      {"0000000009000-000003", {9000, 3}},
      // A leading "-" leaves an empty first part, so the stamp holds no time.
      {"-0000000009000-000003-other", {-20000, 0}},
      {"0000000009000", {-20000, 0}},
      {"0000000009000--3-other", {-20000, 0}},
      {"0000000009000-4294967296-other", {-20000, 0}},
      {"9x-000003-other", {-20000, 0}},
  };
  for (const auto& c : cases) {
    TestRegistry t;
    // The clock starts well below zero so that a misread stamp shows. Taking "-0000000009000" as
    // -9000, or an unreadable time as 0, would raise it from -20000, whereas a clock at zero would
    // hide both.
    t.replica.clock = HlcClock{-20000, 0};
    apply_op_locally(t.replica, testing::op(OpKind::Upsert, "sidebarPins", "x", c.stamp,
                                            FieldMap{{"pinned", true}}));
    sidebar_sections::advance_clock_to_row(t.replica, "sidebarPins", "x");
    EXPECT_EQ(t.replica.clock, c.after) << c.stamp;
  }
}

// Pin rows that arrived before the sidebar was initialized do not place a new pin: it is keyed
// as the first of an empty list.
TEST(SidebarPins, PinBeforeInitializedIgnoresEarlierPinRows) {
  TestRegistry t;
  add_chat(t.replica, "n");
  // Writing the row directly, without the applier, is what keeps the sidebar uninitialized, as the
  // next check confirms.
  write_field(t.replica, "sidebarPins", "x", OpKind::Upsert,
              FieldMap{{"pinned", true}, {"orderKey", "c"}});
  ASSERT_FALSE(sidebar_sections::read_sidebar_state(t.replica));
  // "x" is named as the upper neighbour but not heeded. "n" gets the key of a first item, which
  // sorts before "c", so once the state exists the list reads n, x.
  ASSERT_EQ(refusal(pin(t.replica, PinAction::Pin, "n", "x")), "");
  EXPECT_EQ(pinned(t.replica), (std::vector<std::string>{"n", "x"}));
  // Once initialized, the same pin goes after its neighbour.
  ASSERT_EQ(refusal(pin(t.replica, PinAction::Pin, "n", "x")), "");
  EXPECT_EQ(pinned(t.replica), (std::vector<std::string>{"x", "n"}));
}

}  // namespace
}  // namespace rovedizi::registry
