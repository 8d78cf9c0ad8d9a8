#pragma once

// The prompt an automation run's agent receives: the unattended-run header, the skill
// invocation, the automation's prompt with its {{placeholders}} filled and a fenced block of
// event data and memory notes marked as data. Pure apart from reading the prompt file.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/automations/automation.h"
#include "engine/automations/run_payload.h"
#include "engine/automations/run_record.h"

namespace rovedizi::automations {

// Control characters to spaces, white space collapsed and trimmed, the event tag defused, cut
// to 200 characters with "…".
std::string summarize_one_line(std::string_view text);
// A space after "</" and "<" wherever the event block's tag name follows, so outside text can
// neither open nor close the block.
std::string defuse_event_tag(std::string_view text);

}  // namespace rovedizi::automations

namespace rovedizi::automations::template_text {

using Variables = std::map<std::string, std::string>;

boost::json::value lines_to_json(const ContextLines& lines);
ContextLines lines_from_json(const boost::json::value& event);
Variables vars_from_json(const boost::json::value& vars);
std::string expand_placeholders(std::string_view text, const Variables& variables);

struct PromptInputs {
  std::string project_name;
  std::string project_folder;
  std::string memory;                       // MEMORY.md, empty when missing
  std::optional<std::string> last_summary;  // of the newest earlier run that has one
};

std::string build_run_prompt(const Automation& automation, const AutomationRun& run,
                             const RunPayload& payload, const PromptInputs& inputs);

}  // namespace rovedizi::automations::template_text
