#include "harness/claude/normalize.h"

#include <spdlog/spdlog.h>

#include <limits>

#include "harness/claude/tool_mapping.h"
#include "proto/usage.h"
#include "util/ascii.h"
#include "util/json_fields.h"
#include "util/json_write.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::harness::claude {
namespace {

namespace json = boost::json;
using util::json_fields::as_u64;

constexpr std::string_view kContextText =
    "The conversation no longer fits the model's context window. Run /compact or start a new "
    "chat.";
// The model name the program puts on the assistant frames it makes up for API errors.
constexpr std::string_view kSyntheticModel = "<synthetic>";

AgentEvent done(DoneStatus status, std::optional<std::string> session_id,
                std::optional<std::string> result, std::optional<std::string> error) {
  return AgentEvent{
      event::Done{status, std::move(result), std::move(error), std::move(session_id)}};
}

std::string translate_parent(const NormalizerState& state, const std::string& parent) {
  auto it = state.parents.find(parent);
  return it == state.parents.end() ? parent : it->second;
}

// Cut at the last character boundary at or before 500 bytes, with "…".
std::string cut_result_text(std::string text) {
  constexpr std::size_t kMax = 500;
  if (text.size() <= kMax) return text;
  std::size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

std::optional<std::string> failed_success_error(const ResultFrame& r) {
  std::optional<std::string> text;
  if (r.result) {
    std::string t = std::string(util::trim(*r.result));
    if (!t.empty()) text = cut_result_text(std::move(t));
  }
  std::string message;
  bool append_text = false;
  if (r.api_error_status == 429) {
    message = "Claude rate limit reached — try again after it resets.";
    append_text = true;
  } else if (r.api_error_status == 529) {
    message = "Claude is overloaded right now — try again shortly.";
    append_text = true;
  } else if (text && util::ascii_icontains(*text, "prompt is too long")) {
    message = kContextText;
  } else if (auto reason =
                 r.terminal_reason ? terminal_reason_text(*r.terminal_reason) : std::nullopt) {
    if (*r.terminal_reason == "api_error" && text) {
      message = *text;
    } else {
      message = *reason;
      append_text = true;
    }
  } else {
    message = text.value_or("Claude's API request failed.");
  }
  if (append_text && text && message != kContextText) return message + " " + *text;
  return message;
}

std::optional<std::string> error_subtype_error(const ResultFrame& r, bool limit_reported) {
  std::vector<std::string> texts;
  bool dropped_diagnostic = false;
  for (const auto& e : r.errors) {
    std::string text = e.is_string() ? std::string(e.get_string()) : util::json_compact(e);
    if (text.find("[ede_diagnostic]") != std::string::npos) {
      spdlog::debug("claude: internal CLI diagnostic (not surfaced): {}", text);
      dropped_diagnostic = true;
      continue;
    }
    texts.push_back(std::move(text));
  }
  if (!texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += "; ";
      joined += texts[i];
    }
    return joined;
  }
  if (r.subtype == "error_max_turns" || r.subtype == "error_max_budget_usd" ||
      r.subtype == "error_max_structured_output_retries")
    return result_subtype_text(r.subtype);
  if (dropped_diagnostic || limit_reported) return std::nullopt;
  return std::string("The run ended with an error.");
}

std::optional<std::uint64_t> window_of(const NormalizerState& state, const ResultFrame& r) {
  const json::value* entry = nullptr;
  if (state.model) {
    if (auto it = r.model_usage.find(*state.model); it != r.model_usage.end()) {
      entry = &it->value();
    } else {
      for (const auto& m : r.model_usage) {
        const auto* o = m.value().if_object();
        if (!o) continue;
        auto c = o->find("canonicalModel");
        if (c != o->end() && c->value().is_string() && c->value().get_string() == *state.model) {
          entry = &m.value();
          break;
        }
      }
    }
  }
  if (!entry && r.model_usage.size() == 1) entry = &r.model_usage.begin()->value();
  if (!entry || !entry->is_object()) return std::nullopt;
  auto it = entry->get_object().find("contextWindow");
  if (it == entry->get_object().end()) return std::nullopt;
  auto n = as_u64(it->value());
  if (!n || *n == 0) return std::nullopt;
  return n;
}

void complete_open_message(NormalizerState& state, std::vector<AgentEvent>& out) {
  if (!state.open_message) return;
  state.open_message.reset();
  auto [old_id, new_id] = rotate_assistant_message_id(state);
  out.push_back(AgentEvent{event::AssistantMessageCompleted{std::move(old_id)}});
}

void system_events(NormalizerState& state, const SystemFrame& f, std::vector<AgentEvent>& out) {
  if (f.subtype == "init") {
    if (state.init_seen) return;
    state.init_seen = true;
    state.session_id = f.session_id;
    out.push_back(AgentEvent{event::SessionStarted{HarnessKind::ClaudeCode, f.model, f.tools, f.cwd,
                                                   f.session_id, state.assistant_message_id}});
  } else if (f.subtype == "status") {
    if (f.status == "compacting") out.push_back(AgentEvent{event::ReasoningDelta{""}});
  } else if (f.subtype == "compact_boundary") {
    if (f.compact_metadata && f.compact_metadata->is_object()) {
      auto it = f.compact_metadata->get_object().find("post_tokens");
      if (it != f.compact_metadata->get_object().end()) {
        if (auto n = as_u64(it->value()))
          out.push_back(AgentEvent{event::ContextUsage{*n, std::nullopt}});
      }
    }
  } else if (f.subtype == "api_retry") {
    spdlog::info(
        "claude: Claude API retry attempt={} max_retries={} retry_delay_ms={} "
        "error_status={} error={}",
        f.attempt.value_or(0), f.max_retries.value_or(0), f.retry_delay_ms.value_or(0),
        f.error_status.value_or(0), f.error ? util::json_compact(*f.error) : "");
    out.push_back(AgentEvent{event::ReasoningDelta{""}});
    std::uint64_t attempt = f.attempt.value_or(1);
    if (attempt >= 3 && !state.retry_notice_shown) {
      state.retry_notice_shown = true;
      auto error_is = [&](std::string_view word) {
        return f.error && f.error->is_string() && f.error->get_string() == word;
      };
      std::string problem;
      if (f.error_status == 429 || error_is("rate_limit"))
        problem = "is rate limited";
      else if (f.error_status == 529 || error_is("overloaded"))
        problem = "is overloaded";
      else if (f.error_status)
        problem = "returned an error (" + std::to_string(*f.error_status) + ")";
      else
        problem = "could not be reached";
      std::string message =
          "The Claude API " + problem + " — still retrying (attempt " + std::to_string(attempt);
      if (f.max_retries) message += " of " + std::to_string(*f.max_retries);
      message += ").";
      out.push_back(AgentEvent{event::Error{std::move(message)}});
    }
  } else if (f.subtype == "task_started") {
    if (!f.tool_use_id || f.tool_use_id->empty() || !f.task_id || f.task_id->empty() ||
        !f.subagent_type)
      return;
    auto [it, inserted] = state.tasks.try_emplace(*f.task_id, *f.tool_use_id);
    state.open_subagents.insert(it->second);
    state.parents[*f.tool_use_id] = it->second;
  } else if (f.subtype == "task_notification") {
    std::optional<std::string> key;
    if (f.task_id) {
      if (auto it = state.tasks.find(*f.task_id); it != state.tasks.end()) key = it->second;
    }
    if (!key && f.tool_use_id && !f.tool_use_id->empty()) key = *f.tool_use_id;
    if (!key || state.open_subagents.erase(*key) == 0) return;
    std::string_view word = f.status ? std::string_view(*f.status) : std::string_view();
    std::optional<DoneStatus> status;
    if (word == "success" || word == "completed" || word == "succeeded" || word == "complete")
      status = DoneStatus::Completed;
    else if (word == "stopped" || word == "killed" || word == "cancelled" || word == "canceled" ||
             word == "interrupted")
      status = DoneStatus::Interrupted;
    else if (word == "errored" || word == "error" || word == "failed")
      status = DoneStatus::Errored;
    if (status)
      out.push_back(subagent_event(*key, done(*status, std::nullopt, std::nullopt, std::nullopt)));
  }
}

void stream_events(NormalizerState& state, const StreamEventFrame& f,
                   std::vector<AgentEvent>& out) {
  if (!f.parent_tool_use_id && f.event_type == "message_stop") {
    complete_open_message(state, out);
    return;
  }
  if (f.event_type != "content_block_delta" || !f.delta) return;
  const Delta& d = *f.delta;
  if (!f.parent_tool_use_id) {
    if (d.type == "text_delta")
      out.push_back(AgentEvent{event::TextDelta{d.text}});
    else if (d.type == "thinking_delta")
      out.push_back(AgentEvent{event::ReasoningDelta{d.thinking}});
    else if (d.type == "input_json_delta")
      out.push_back(AgentEvent{event::ReasoningDelta{""}});
    return;
  }
  std::string parent = translate_parent(state, *f.parent_tool_use_id);
  if (d.type == "text_delta")
    out.push_back(subagent_event(parent, AgentEvent{event::TextDelta{d.text}}));
  else if (d.type == "thinking_delta" && !d.thinking.empty())
    out.push_back(subagent_event(parent, AgentEvent{event::ReasoningDelta{d.thinking}}));
}

// The text of a synthetic error frame ("API Error: 400 ..."), if it has one.
std::optional<std::string> synthetic_text(const std::vector<ContentBlock>& blocks) {
  for (const auto& b : blocks) {
    if (b.type == "text" && b.text) {
      std::string t = std::string(util::trim(*b.text));
      if (!t.empty()) return t;
    }
  }
  return std::nullopt;
}

void assistant_events(NormalizerState& state, const MessageFrame& f, std::vector<AgentEvent>& out) {
  auto blocks = content_blocks(f.message.content);
  if (f.parent_tool_use_id) {
    std::string parent = translate_parent(state, *f.parent_tool_use_id);
    for (const auto& b : blocks) {
      if (auto e = subagent_block_event(b, parent)) out.push_back(std::move(*e));
    }
    if (f.error)
      out.push_back(subagent_event(parent, AgentEvent{event::Error{error_text(*f.error)}}));
    return;
  }
  bool synthetic = f.message.model == kSyntheticModel;
  // A frame of another message completes the one still open.
  if (state.open_message && f.message.id && *f.message.id != *state.open_message)
    complete_open_message(state, out);
  for (const auto& b : blocks) {
    if (b.type != "tool_use" || !b.id) continue;
    if (b.name == "Task" || b.name == "Agent") state.open_subagents.insert(*b.id);
    if (b.name == "Bash") state.bash_uses.insert(*b.id);
  }
  for (auto& e : assistant_tool_events(blocks, state.tasks)) out.push_back(std::move(e));
  if (f.message.model && !synthetic) state.model = f.message.model;
  if (f.message.usage && f.message.usage->is_object() && !synthetic) {
    if (auto tokens = sum_token_counts(
            f.message.usage->get_object(),
            {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}))
      out.push_back(AgentEvent{event::ContextUsage{*tokens, std::nullopt}});
  }
  // Signed in to a subscription, the program gives the limit with its reset time in a
  // rate_limit_event and then the same limit again in a made-up error frame: that frame would
  // repeat the error and, with no reset time, wipe the known one.
  const bool repeated_limit = f.error && *f.error == "rate_limit" && state.limit_event_seen;
  if (f.error && !repeated_limit) {
    state.limit_reported = true;
    // The program's own words for an error it has no kind for ("API Error: 400 ...") say more
    // than the generic text.
    std::optional<std::string> own =
        synthetic && *f.error == "unknown" ? synthetic_text(blocks) : std::nullopt;
    out.push_back(AgentEvent{event::Error{own ? *own : error_text(*f.error)}});
    // Without a subscription the program reports a usage limit only through this frame.
    if (*f.error == "rate_limit") out.push_back(AgentEvent{event::LimitReached{std::nullopt}});
  }
  state.open_message = f.message.id.value_or(state.assistant_message_id);
  // A made-up error frame has no stream to end it.
  if (synthetic || !f.message.id) complete_open_message(state, out);
}

void user_events(NormalizerState& state, const MessageFrame& f, std::vector<AgentEvent>& out) {
  auto blocks = content_blocks(f.message.content);
  if (!f.parent_tool_use_id) {
    for (auto& e : tool_result_events(blocks, state.bash_uses)) out.push_back(std::move(e));
    return;
  }
  std::string parent = translate_parent(state, *f.parent_tool_use_id);
  for (auto& e : subagent_tool_result_events(blocks, parent)) out.push_back(std::move(e));
  for (const auto& b : blocks) {
    if (b.type != "text" || !b.text) continue;
    std::string_view rest = util::trim_start(*b.text);
    if (rest.empty()) continue;
    if (rest.starts_with("<system-reminder>") || rest.starts_with("[Request interrupted")) continue;
    out.push_back(subagent_event(parent, AgentEvent{event::UserMessage{*b.text}}));
  }
}

void rate_limit_events(NormalizerState& state, const RateLimitInfo& info,
                       std::vector<AgentEvent>& out) {
  if (info.status != "rejected") return;
  if (info.overage_status == "allowed" || info.overage_status == "allowed_warning" ||
      info.is_using_overage || info.overage_in_use)
    return;
  state.limit_reported = true;
  state.limit_event_seen = true;
  out.push_back(AgentEvent{event::Error{"Claude " + limit_window_label(info.rate_limit_type) +
                                        " limit reached — the turn was blocked. Try again after "
                                        "it resets."}});
  const json::value* resets = info.resets_at ? &*info.resets_at : nullptr;
  out.push_back(AgentEvent{event::LimitReached{proto::parse_reset_time(resets)}});
}

void result_events(NormalizerState& state, const ResultFrame& r, bool interrupted,
                   std::vector<AgentEvent>& out) {
  bool limit = state.limit_reported;
  state.limit_reported = false;
  state.limit_event_seen = false;
  state.retry_notice_shown = false;
  complete_open_message(state, out);
  if (r.unreadable) {
    spdlog::warn("claude: unreadable result frame");
    DoneStatus status = interrupted  ? DoneStatus::Interrupted
                        : r.is_error ? DoneStatus::Errored
                                     : DoneStatus::Completed;
    std::optional<std::string> error;
    if (status == DoneStatus::Errored && !limit)
      error = "Claude's result for this turn could not be read.";
    out.push_back(done(status, state.session_id, std::nullopt, std::move(error)));
    return;
  }
  auto window = window_of(state, r);
  if (r.session_id) state.session_id = r.session_id;
  bool aborted = is_aborted_turn(r);
  DoneStatus status;
  std::optional<std::string> result;
  std::optional<std::string> error;
  if (r.subtype == "success") {
    bool failed = r.is_error || r.api_error_status == 429 || r.api_error_status == 529 ||
                  (r.terminal_reason && terminal_reason_text(*r.terminal_reason));
    if (!interrupted && !aborted && failed) {
      status = DoneStatus::Errored;
      if (!limit) error = failed_success_error(r);
    } else {
      status = interrupted || aborted ? DoneStatus::Interrupted : DoneStatus::Completed;
      result = r.result;
    }
  } else {
    status = interrupted || aborted ? DoneStatus::Interrupted : DoneStatus::Errored;
    error = error_subtype_error(r, limit);
  }
  if (window) out.push_back(AgentEvent{event::ContextUsage{std::nullopt, *window}});
  out.push_back(AgentEvent{event::Usage{r.usage.input_tokens, r.usage.output_tokens}});
  out.push_back(done(status, r.session_id, std::move(result), std::move(error)));
}

}  // namespace

NormalizerState::NormalizerState() : assistant_message_id(util::new_uuid()) {}

std::pair<std::string, std::string> rotate_assistant_message_id(NormalizerState& state) {
  std::string fresh = util::new_uuid();
  std::string old = std::exchange(state.assistant_message_id, fresh);
  return {std::move(old), std::move(fresh)};
}

std::vector<AgentEvent> normalize_frame(NormalizerState& state, const ClaudeFrame& frame,
                                        bool interrupted) {
  std::vector<AgentEvent> out;
  normalize_frame(state, frame, interrupted, out);
  return out;
}

void normalize_frame(NormalizerState& state, const ClaudeFrame& frame, bool interrupted,
                     std::vector<AgentEvent>& out) {
  if (const auto* f = std::get_if<SystemFrame>(&frame)) {
    system_events(state, *f, out);
  } else if (const auto* f = std::get_if<StreamEventFrame>(&frame)) {
    stream_events(state, *f, out);
  } else if (const auto* f = std::get_if<AssistantFrame>(&frame)) {
    assistant_events(state, f->message, out);
  } else if (const auto* f = std::get_if<UserFrame>(&frame)) {
    user_events(state, f->message, out);
  } else if (const auto* f = std::get_if<RateLimitEventFrame>(&frame)) {
    rate_limit_events(state, f->info, out);
  } else if (const auto* f = std::get_if<ResultFrame>(&frame)) {
    result_events(state, *f, interrupted, out);
  }
}

std::string error_text(std::string_view kind) {
  if (kind == "rate_limit") return "Claude usage limit reached — try again after the limit resets.";
  if (kind == "overloaded") return "Claude is overloaded right now — try again shortly.";
  if (kind == "authentication_failed") return "Authentication failed — sign in to Claude again.";
  if (kind == "oauth_org_not_allowed") return "This organization isn't allowed to use Claude here.";
  if (kind == "billing_error") return "Billing error — check your Claude plan or payment method.";
  if (kind == "invalid_request") return "The request was rejected as invalid.";
  if (kind == "model_not_found") return "The selected model isn't available.";
  if (kind == "server_error") return "Claude had a server error — try again.";
  if (kind == "max_output_tokens") return "The reply hit the maximum output length.";
  if (kind == "unknown") return "Claude returned an unspecified error.";
  return "Claude error: " + std::string(kind);
}

std::optional<std::string> terminal_reason_text(std::string_view reason) {
  if (reason == "api_error") return "Claude gave up after repeated API errors.";
  if (reason == "image_error")
    return "Claude stopped: an image in the conversation could not be processed.";
  if (reason == "model_error") return "Claude stopped: the model returned an error.";
  if (reason == "prompt_too_long" || reason == "blocking_limit") return std::string(kContextText);
  if (reason == "budget_exhausted") return "Claude stopped: the turn's token budget ran out.";
  if (reason == "turn_setup_failed") return "Claude could not start the turn.";
  if (reason == "rapid_refill_breaker")
    return "Claude stopped: the context refilled too quickly after compaction.";
  if (reason == "tool_deferred_unavailable")
    return "Claude could not resume a deferred tool call: the tool is no longer available.";
  if (reason == "malformed_tool_use_exhausted")
    return "Claude gave up after repeated malformed tool calls.";
  if (reason == "structured_output_retry_exhausted")
    return "Claude could not produce the requested structured output.";
  return std::nullopt;
}

std::string result_subtype_text(std::string_view subtype) {
  if (subtype == "error_max_turns") return "The run hit the maximum number of turns.";
  if (subtype == "error_max_budget_usd") return "The run hit its cost budget.";
  if (subtype == "error_max_structured_output_retries")
    return "The run exhausted its structured-output retries.";
  return "The run ended with an error.";
}

bool is_aborted_turn(const ResultFrame& result) {
  return result.terminal_reason == "aborted_streaming" || result.terminal_reason == "aborted_tools";
}

std::string limit_window_label(const std::optional<std::string>& type) {
  if (!type) return "usage";
  if (*type == "five_hour") return "5-hour";
  if (*type == "seven_day" || *type == "seven_day_overage_included") return "weekly";
  if (*type == "seven_day_opus") return "weekly (Opus)";
  if (*type == "seven_day_sonnet") return "weekly (Sonnet)";
  if (*type == "overage") return "overage";
  return "usage";
}

std::optional<std::uint64_t> sum_token_counts(const json::object& o,
                                              std::initializer_list<std::string_view> keys) {
  std::optional<std::uint64_t> sum;
  for (auto key : keys) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    auto n = as_u64(it->value());
    if (!n) continue;
    std::uint64_t total = sum.value_or(0);
    sum = total > std::numeric_limits<std::uint64_t>::max() - *n
              ? std::numeric_limits<std::uint64_t>::max()
              : total + *n;
  }
  return sum;
}

}  // namespace rovedizi::harness::claude
