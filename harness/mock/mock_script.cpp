/*
 * Builds the mock's scripted turns as event values and hands them out one at a time. The section
 * functions produce fixed event lists, and ScriptEvents::demo puts the switched-on ones between
 * the repeated demo body and the demo tail. ScriptEvents then works as a small state machine:
 * next() finishes the text it is cutting before it asks next_whole() for another event. Tool
 * calls, their results and nested subagent events are tied together by id strings alone, so an id
 * changed in one place must be changed wherever it recurs. choose_script maps a prompt to the kind
 * of script to play.
 */
#include "harness/mock/mock_script.h"

#include <algorithm>
#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/utf8.h"

namespace rovedizi::harness::mock {
namespace {

namespace json = boost::json;

// Wraps a JSON call in a ToolCall event. The id is what a later tool_result must repeat to be
// matched with this call.
AgentEvent tool_call(std::string id, json::object call) {
  return AgentEvent{event::ToolCall{std::move(id), ToolCallJson{std::move(call)}}};
}

// Sent as one reasoning delta when `thinking` is on. It mixes bold text, a numbered list, a fenced
// block and a link, so reasoning carries the same kinds of markup as answer text.
const char* kPlanText =
    "**Planning message rollback helper extraction**\n\n"
    "The rollback logic in `send_message` should move into one helper, "
    "`rollback_optimistic_send`, under three constraints:\n\n"
    "1. **Rollback** — restore the draft and the queue position exactly as they were.\n"
    "2. **Credit state** — release the reserved credit before the error banner shows.\n"
    "3. **Paywall copy** — keep the paywall text untouched; only its trigger moves.\n\n"
    "Checking call sites before patching:\n\n"
    "```sh\nrg -n \"rollback\" src/composer\n```\n\n"
    "The helper follows the pattern in the [composer notes](https://example.com/composer).";

// Holds two fenced blocks in different languages. With `chars` set, the cuts can fall inside a
// fence or its language tag, because cutting looks at characters and not at markup.
const char* kCodeCheckText =
    "\n### Code check\n\n"
    "The `fold_event_into_parts` helper feeds `writer.sync` on a `120ms` cadence:\n\n"
    "```rust\n"
    "// Keep the live list bounded.\n"
    "fn trim_parts(parts: &mut Vec<Part>) {\n"
    "    if parts.len() > 128 {\n"
    "        let keep = parts.len() - 64;\n"
    "        parts.drain(..keep);\n"
    "    }\n"
    "    parts.shrink_to_fit();\n"
    "}\n"
    "```\n\n"
    "```ts\n"
    "// Reconnect with a bounded retry budget.\n"
    "const client = connect(url, { retries: 3 });\n"
    "function onDrop(reason: string) {\n"
    "  client.reconnect(reason);\n"
    "}\n"
    "```\n\n";

// Two tables: a regular one, then one with alignment markers and cells of very different widths.
const char* kTableCheckText =
    "\n### Table check\n\n"
    "| Column A | Column B | Column C |\n"
    "| --- | --- | --- |\n"
    "| a1 | b1 | c1 |\n"
    "| a2 | b2 | c2 |\n\n"
    "And a wide, uneven one:\n\n"
    "| Stage | What happens | p95 |\n"
    "| :--- | :--- | ---: |\n"
    "| Fold | Agent events are folded into message parts before the commit. | 4.2ms |\n"
    "| Sync | Session-room fan-out | 18ms |\n";

// Puts each inline style and several links in running text, so that small `chars` values leave a
// marker open between one delta and the next.
const char* kMendCheckText =
    "\n### Streaming mend check\n\n"
    "Inline styles hold while text arrives: **bold stays bold**, *italic stays italic*, "
    "`code stays code`, and ~~this stays struck~~.\n\n"
    "- **Fold** — deltas join the open part, as the "
    "[CommonMark spec](https://spec.commonmark.org/) reads them.\n"
    "- **Relay** — frames carry byte lengths, see the "
    "[WebSocket notes](https://developer.mozilla.org/docs/Web/API/WebSockets_API).\n"
    "- **Paint** — the view paints once per frame, per the "
    "[rendering guide](https://web.dev/articles/rendering-performance).\n\n"
    "Links above never flash their URLs, and closing markers never reflow the paragraph.";

// Two subagents whose events are mixed with top-level ones. The order is the point of the section:
// launch results come before the nested Done, one subagent goes on after its Done, and one launch
// is answered while a nested call is still open. Sorting the list into a tidier sequence would
// lose those cases.
std::vector<AgentEvent> subagent_section() {
  const std::string first_prompt =
      "Read the document module's source folder and list every call site of "
      "fold_event_into_parts, checking that each holds the byte cap.";
  const std::string second_prompt =
      "Measure the 120ms coalesced commit cadence under a scripted delta burst.";
  // The ids given here must equal those of the two agent_tool_call launches below, since that is
  // the only link between a nested event and its launch.
  auto s1 = [](AgentEvent e) { return subagent_event("mock-sub-1", std::move(e)); };
  auto s2 = [](AgentEvent e) { return subagent_event("mock-sub-2", std::move(e)); };
  auto user = [](std::string t) { return AgentEvent{event::UserMessage{std::move(t)}}; };
  std::vector<AgentEvent> out;
  out.push_back(
      text_delta("\n### Subagent check\n\nFanning out two scouts before the fold rewrite.\n\n"));
  out.push_back(agent_tool_call("mock-sub-1", "Audit the fold path", first_prompt));
  out.push_back(agent_tool_call("mock-sub-2", "Verify the commit cadence", second_prompt));
  // Each subagent's own stream opens with the prompt of its launch, as a user message.
  out.push_back(s1(user(first_prompt)));
  out.push_back(s2(user(second_prompt)));
  out.push_back(
      s1(text_delta("Scanning the document module's source folder for fold call "
                    "sites.\n\n")));
  out.push_back(s1(exec_call("sub1-grep", "grep -rn fold_event_into_parts src crates")));
  out.push_back(s1(tool_result("sub1-grep")));
  out.push_back(
      s1(text_delta("Three call sites: the live fold, the rebuild, and the subagent "
                    "sink — every one applies the byte cap before persisting.")));
  // The launch call gets its result at top level first; the nested Done follows after it.
  out.push_back(tool_result("mock-sub-1"));
  out.push_back(s1(done_event()));
  // A new user message under the same parent id, after that subagent's Done. It starts a second
  // nested turn, which ends with a second Done.
  out.push_back(s1(user("One more: confirm the rebuild path holds the byte cap too.")));
  out.push_back(s1(text_delta("Rebuild path checked — same cap, applied before persisting.")));
  out.push_back(s1(done_event()));
  out.push_back(s2(text_delta("Driving a 2k-delta burst through the writer.\n\n")));
  out.push_back(
      s2(exec_call("sub2-burst", "cargo test -p rovedizi-doc cadence_burst -- --nocapture")));
  // Sent while the nested call "sub2-burst" is still open; that call's result comes next, after
  // the launch already has its own.
  out.push_back(tool_result("mock-sub-2"));
  out.push_back(s2(tool_result("sub2-burst")));
  out.push_back(
      s2(text_delta("Commits land on the 120ms cadence; no commit carried more than one burst.")));
  // This user message comes with no Done before it, unlike the follow-up to the first subagent, so
  // it lands inside a running nested turn.
  out.push_back(s2(user("Also verify the cadence holds while a steer lands mid-burst.")));
  out.push_back(s2(text_delta("Re-running with a mid-burst steer injected.\n\n")));
  out.push_back(
      s2(exec_call("sub2-steer-burst", "cargo test -p rovedizi-doc cadence_steer -- --nocapture")));
  out.push_back(s2(tool_result("sub2-steer-burst")));
  // From here seven nested text deltas follow with nothing between them. They read as one sentence
  // only when joined in order: "...drains: batch 1 clean, batch 2 clean, " and so on to "batch 5
  // clean — every window under 120ms."
  out.push_back(s2(text_delta("Watching the commit log while the burst drains: ")));
  for (int batch = 1; batch <= 4; ++batch) {
    out.push_back(s2(text_delta("batch " + std::to_string(batch) + " clean, ")));
  }
  out.push_back(s2(text_delta("batch 5 clean — ")));
  out.push_back(s2(
      text_delta("every window under 120ms.\n\nSteer landed between commits; the cadence held.")));
  out.push_back(s2(done_event()));
  return out;
}

// Plays one checklist through all its states, as a heading and nine rounds of three events, 28 in
// all.
std::vector<AgentEvent> todo_section() {
  static const char* kItems[] = {
      "Read the fold path in the document module's source folder",
      "Add the status field to TodoItem",
      "Map in-progress in every normalizer",
      "Write the fold-window view model",
      "Render the todo tray above the composer",
      "Persist open state per chat",
      "Run the unit tests",
      "Write the design note",
  };
  std::vector<AgentEvent> out;
  out.push_back(text_delta("\n### Todo check\n\nWorking through the checklist.\n\n"));
  // One round more than there are items. In round 3 items 0 to 2 are done, item 3 is in progress
  // and the rest are open; in round 8 all eight are done and none is in progress. A change to the
  // item list has to change both loop bounds.
  for (int round = 0; round <= 8; ++round) {
    json::array items;
    for (int j = 0; j < 8; ++j) {
      json::object item;
      item["text"] = kItems[j];
      item["done"] = j < round;
      // Only the current item gets a "status" key. Finished and open items are told apart by
      // "done" alone.
      if (j == round) item["status"] = "inProgress";
      items.push_back(std::move(item));
    }
    json::object call;
    call["kind"] = "todo";
    call["items"] = std::move(items);
    // Every round reuses the same id, so the later calls are updates of one tool call, and each is
    // answered before the next is sent.
    out.push_back(tool_call("mock-todo", std::move(call)));
    out.push_back(tool_result("mock-todo"));
    out.push_back(text_delta("Update " + std::to_string(round + 1) + " written.\n\n"));
  }
  return out;
}

// Where the piece of `text` of at most `chars` characters that starts at `from` ends.
std::size_t piece_end(std::string_view text, std::size_t from, std::uint64_t chars) {
  // Steps by whole decoded characters, so a multi-byte character is never split. In "aéb" with
  // `chars` 2 the piece from 0 ends at byte 3: one byte for "a", two for "é". The result is a byte
  // offset, ready for substr.
  std::size_t at = from;
  for (std::uint64_t count = 0; at < text.size() && count < chars; ++count)
    at += util::decode_at(text, at).length;
  return at;
}

// Cuts `text` into pieces of at most `chars` characters.
std::vector<std::string> pieces(const std::string& text, std::uint64_t chars) {
  std::vector<std::string> out;
  // Each piece starts where the last one ended, so the pieces joined give the text back. "abcdefg"
  // by 3 gives "abc", "def", "g"; an empty text gives none. `chars` must be above 0, or `end`
  // would stay at `start` and the loop would not finish.
  for (std::size_t start = 0, end = 0; start < text.size(); start = end) {
    end = piece_end(text, start, chars);
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// Looks at the first decoded character, not the first byte, so whitespace outside ASCII can count
// too. The empty check must come before the decoding.
bool starts_with_space(std::string_view text) {
  return !text.empty() && util::is_whitespace(util::decode_at(text, 0).code_point);
}

}  // namespace

AgentEvent text_delta(std::string text) {
  return AgentEvent{event::TextDelta{std::move(text)}};
}

AgentEvent exec_call(std::string id, std::string command) {
  json::object call;
  call["kind"] = "exec";
  call["command"] = std::move(command);
  return tool_call(std::move(id), std::move(call));
}

AgentEvent agent_tool_call(std::string id, std::string_view title, std::string_view prompt) {
  json::object input;
  input["description"] = title;
  input["prompt"] = prompt;
  json::object call;
  call["kind"] = "unknown";
  call["name"] = "Agent: " + std::string(title);
  call["input"] = std::move(input);
  return tool_call(std::move(id), std::move(call));
}

AgentEvent tool_result(std::string id, bool is_error) {
  return AgentEvent{event::ToolResult{std::move(id), is_error, std::nullopt, std::nullopt}};
}

// The nested event is held through a shared pointer to const, because an event type cannot contain
// itself by value.
AgentEvent subagent_event(std::string parent_tool_use_id, AgentEvent event) {
  return AgentEvent{event::Subagent{std::move(parent_tool_use_id),
                                    std::make_shared<const AgentEvent>(std::move(event))}};
}

// Only the status is set; the other fields of Done keep their defaults.
AgentEvent done_event(DoneStatus status) {
  event::Done done;
  done.status = status;
  return AgentEvent{std::move(done)};
}

// The Done must stay last: ScriptEvents::demo repeats what stands before the first Done and puts
// the sections in front of it. With `repeat` 2 the seven events before it play twice, tool ids
// included.
std::vector<AgentEvent> default_demo_events() {
  return {
      text_delta("## Streaming pipeline\n\nEvery turn flows through the same path:\n\n"),
      text_delta("1. **Doc command** — the queued message is written into the chat document.\n"
                 "2. **Host executor** — the document host hands the turn to the session.\n"
                 "3. **Fold** — every agent event is folded into the assistant entry.\n\n"),
      exec_call("mock-tool-1", "make test"),
      tool_result("mock-tool-1"),
      exec_call("mock-tool-2",
                "git log -5 --oneline --decorate && git merge-base HEAD origin/main"),
      tool_result("mock-tool-2"),
      text_delta("The transcript writer appends each text delta to the open part and commits "
                 "the document soon after:\n\n```cpp\npart.text += delta.text;\n"
                 "commit_soon(doc);\n```\n\nEach event of this turn took the same road, from "
                 "the first heading to this line. *Mock harness reporting in.*"),
      done_event(),
  };
}

std::vector<AgentEvent> chunk_text(std::vector<AgentEvent> events, std::uint64_t chars) {
  // Returns the list untouched, empty deltas included, and keeps 0 away from pieces().
  if (chars == 0) return events;
  std::vector<AgentEvent> out;
  out.reserve(events.size());
  for (auto& e : events) {
    if (auto* t = std::get_if<event::TextDelta>(&e.value)) {
      for (auto& piece : pieces(t->text, chars)) out.push_back(text_delta(std::move(piece)));
    } else if (auto* r = std::get_if<event::ReasoningDelta>(&e.value)) {
      for (auto& piece : pieces(r->text, chars)) {
        out.push_back(AgentEvent{event::ReasoningDelta{std::move(piece)}});
      }
    } else {
      // Anything that is not top-level text or reasoning is moved over whole, so the order of the
      // events stays as it was.
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<AgentEvent> demo_script(const std::vector<AgentEvent>& demo,
                                    const MockSettings& settings) {
  std::vector<AgentEvent> out;
  // Collects the same stream that next() gives a paced run, so the order and the cuts cannot
  // differ between the two.
  auto events = ScriptEvents::demo(demo, settings);
  while (auto event = events.next()) out.push_back(std::move(*event));
  return out;
}

// `repeat_` and `chars_` stay 0, so the body phase is skipped and nothing is cut: the list comes
// out as given.
ScriptEvents::ScriptEvents(std::vector<AgentEvent> events) : rest_(std::move(events)) {}

ScriptEvents ScriptEvents::demo(const std::vector<AgentEvent>& demo, const MockSettings& settings) {
  // Finds the first Done. Without one the whole demo becomes the body and the tail is empty, so
  // the script then ends without a Done.
  auto split = demo.begin();
  while (split != demo.end() && !std::holds_alternative<event::Done>(split->value)) ++split;
  ScriptEvents script;
  script.body_.assign(demo.begin(), split);
  // A repeat of 0 leaves the body out; the sections and the tail still play.
  script.repeat_ = settings.repeat;
  script.chars_ = settings.chars.value_or(0);
  // The sections the settings switch on, then the demo tail.
  std::vector<AgentEvent>& out = script.rest_;
  if (settings.thinking) {
    out.push_back(AgentEvent{event::ReasoningDelta{kPlanText}});
    out.push_back(exec_call("mock-think-tool", "rg -n \"rollback\" src/composer | wc -l"));
    out.push_back(tool_result("mock-think-tool"));
  }
  if (settings.code) {
    // A command of several lines with quotes and a pipe, unlike the one-line commands of the demo
    // list.
    out.push_back(exec_call("mock-code-tool",
                            "set -e\nroot=src/doc\ngrep -rn \"fold_event_into_parts\" \"$root\" | "
                            "wc -l"));
    out.push_back(tool_result("mock-code-tool"));
  }
  if (settings.subagent) {
    auto section = subagent_section();
    out.insert(out.end(), section.begin(), section.end());
  }
  if (settings.todo) {
    auto section = todo_section();
    out.insert(out.end(), section.begin(), section.end());
  }
  if (settings.code) out.push_back(text_delta(kCodeCheckText));
  if (settings.table) out.push_back(text_delta(kTableCheckText));
  if (settings.mend) out.push_back(text_delta(kMendCheckText));
  if (settings.error) {
    // The reset time counts only together with `error`; on its own it adds nothing.
    if (settings.limit_reset_ms) {
      // The time is fixed when the script is built, not when the event is sent. With 5000 ms set
      // and 3000 ms of paced events ahead of it, about 2000 ms are left when it goes out.
      out.push_back(AgentEvent{event::LimitReached{
          std::chrono::system_clock::now() + std::chrono::milliseconds(*settings.limit_reset_ms)}});
      // Real agents report the same limit again without its reset time (Claude Code's error
      // frame after its rate-limit event): the engine must keep the time it was given.
      out.push_back(AgentEvent{event::LimitReached{std::nullopt}});
    }
    out.push_back(
        AgentEvent{event::Error{"Claude usage limit reached — try again after the limit resets."}});
  }
  // The tail comes last, so that its Done closes the turn after all the sections, the error
  // included.
  out.insert(out.end(), split, demo.end());
  return script;
}

// Plays the body `repeat_` times, then `rest_` once, with `at_` as the index into both. A body of
// 7 events with `repeat_` 2 gives 14 events before `rest_` begins. Once `rest_` is used up,
// further calls keep returning nothing.
std::optional<AgentEvent> ScriptEvents::next_whole() {
  while (round_ < repeat_) {
    // Copied, because a later round may need the event again. Events of `rest_` play once and are
    // moved out.
    if (at_ < body_.size()) return body_[at_++];
    at_ = 0;
    // An empty body ends all rounds at once instead of counting through them. `at_` was set to 0
    // just before, so it is also right for the start of `rest_`.
    round_ = body_.empty() ? repeat_ : round_ + 1;
  }
  if (at_ < rest_.size()) return std::move(rest_[at_++]);
  return std::nullopt;
}

std::optional<AgentEvent> ScriptEvents::next() {
  for (;;) {
    // Pieces still due go out before a new event is fetched, which keeps the order. With `chars_`
    // 2, "Hello" takes three calls, "He", "ll" and "o", and the fourth call moves on.
    if (cut_at_ < cutting_.size()) {
      const std::size_t end = piece_end(cutting_, cut_at_, chars_);
      std::string piece = cutting_.substr(cut_at_, end - cut_at_);
      cut_at_ = end;
      if (cutting_reasoning_) return AgentEvent{event::ReasoningDelta{std::move(piece)}};
      return text_delta(std::move(piece));
    }
    std::optional<AgentEvent> event = next_whole();
    // With `chars_` 0 the event leaves here and `cutting_` is never filled, so piece_end is not
    // called with 0, where it would make no progress.
    if (!event || chars_ == 0) return event;
    if (auto* t = std::get_if<event::TextDelta>(&event->value)) {
      // Replaces a text that has been cut to its end. The flag set beside it decides which kind of
      // delta the pieces become.
      cutting_ = std::move(t->text);
      cutting_reasoning_ = false;
    } else if (auto* r = std::get_if<event::ReasoningDelta>(&event->value)) {
      cutting_ = std::move(r->text);
      cutting_reasoning_ = true;
    } else {
      return event;
    }
    // An empty text has no piece and is dropped.
    cut_at_ = 0;
  }
}

// Checks the commands in turn and falls back to the demo script, so an ordinary prompt or a
// malformed command still gets an answer.
ScriptChoice choose_script(std::string_view prompt) {
  std::string_view trimmed = util::trim(prompt);
  constexpr std::string_view kError = "/error ";
  // The space belongs to the prefix. A bare "/error" has lost any trailing space to the trim, so
  // it does not match and plays the demo.
  if (trimmed.starts_with(kError)) {
    std::string_view rest = util::trim(trimmed.substr(kError.size()));
    if (!rest.empty()) return ErrorScript{std::string(rest)};
  }
  if (trimmed == "/settings") return SettingsScript{};
  constexpr std::string_view kFanout = "/fanout";
  if (trimmed.starts_with(kFanout)) {
    std::string_view rest = trimmed.substr(kFanout.size());
    // The command must end here or be followed by whitespace, so "/fanouts" is not taken for
    // "/fanout".
    if (rest.empty() || starts_with_space(rest)) {
      std::string_view count_text = util::trim(rest);
      FanoutScript fanout;
      // No count, or one that parse_count rejects, keeps the default of 40. A number is forced
      // into 1 to 200: "/fanout 0" gives 1 and "/fanout 999" gives 200.
      if (auto n = parse_count(count_text); n && !count_text.empty()) {
        fanout.scouts = std::clamp<std::uint64_t>(*n, 1, 200);
      }
      return fanout;
    }
  }
  return DemoScript{};
}

// The Done after the error carries the Errored status, so the turn is closed as well as failed.
std::vector<AgentEvent> error_script(std::string message) {
  return {AgentEvent{event::Error{std::move(message)}}, done_event(DoneStatus::Errored)};
}

}  // namespace rovedizi::harness::mock
