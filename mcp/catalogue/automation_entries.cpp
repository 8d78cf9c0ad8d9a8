// Generated once from the tool texts; edit the texts here, they are sent exactly as written.
#include "mcp/catalogue/catalogue.h"

namespace rovedizi::mcp::catalogue {

// Builds the vector anew on each call, but its string views point at literals with static storage,
// so the texts stay valid after the vector is gone. append() in catalogue.cpp copies the name and
// description and parses the schema, so a schema text must be one JSON object; malformed JSON
// makes the parse throw. The order here carries through to the tool list, and the catalogue test
// spells out the same names in the same order. report_result and reschedule_automation are also
// named in visible(): renamed here alone, they would no longer be held back outside an automation
// run.
std::vector<ToolText> automation_tool_entries() {
  // The ~~~ delimiter lets a text hold quotes and parentheses, since a literal ends only at the
  // full closing sequence. `automation` is a string naming an existing automation in most schemas,
  // but a whole object in create_automation. That object's fields are told in its description
  // alone: the schema declares no nested properties, so {"automation":{}} already satisfies it.
  // update_automation_memory requires just `content`, because a run may omit `automation` to mean
  // itself. report_result and reschedule_automation take neither `automation` nor `device`, so
  // their arguments do not say which run is meant.
  return {
      {"list_automations",
       R"~~~(List automations on a device: agent runs that start on a schedule, a git or pull request event, or Run now. Shows each one's triggers in plain words, next run, last outcome and Error state.)~~~",
       R"~~~({"type":"object","properties":{"device":{"type":"string","description":"The device that owns the automation (id or exact name). Omit for this one."}}})~~~"},
      {"get_automation",
       R"~~~(One automation's full definition, its state, and its memory notes.)~~~",
       R"~~~({"type":"object","properties":{"automation":{"type":"string","description":"Automation id, unique id prefix, or exact name."},"device":{"type":"string","description":"The device that owns the automation (id or exact name). Omit for this one."}},"required":["automation"]})~~~"},
      {"list_automation_runs",
       R"~~~(An automation's run history, newest first, with skip reasons ("why did it do nothing this morning?"), outcomes, summaries and chats.)~~~",
       R"~~~({"type":"object","properties":{"automation":{"type":"string","description":"Automation id, unique id prefix, or exact name."},"status":{"type":"string","enum":["queued","skipped","running","awaitingInput","settled","failed","cancelled","timedOut"]},"limit":{"type":"integer","minimum":1,"maximum":100},"device":{"type":"string","description":"The device that owns the automation (id or exact name). Omit for this one."}},"required":["automation"]})~~~"},
      {"run_automation",
       R"~~~(Run an automation now (skips its preflight). Optional text is passed to the run as data, not instructions.)~~~",
       R"~~~({"type":"object","properties":{"automation":{"type":"string","description":"Automation id, unique id prefix, or exact name."},"text":{"type":"string"},"device":{"type":"string","description":"The device that owns the automation (id or exact name). Omit for this one."}},"required":["automation"]})~~~"},
      {"create_automation",
       R"~~~(Propose a new automation. It does not take effect until the user approves it in Rovedizi, which shows them the triggers, permissions, preflight and prompt. Tell the user it is waiting for approval. Prefer a worktree checkout and the default permissions; ask the prompt to report no_action when there is nothing to do.)~~~",
       R"~~~({"type":"object","properties":{"automation":{"type":"object","description":"An automation: { name, projectId, enabled?, triggers: [ { kind: 'schedule', preset: 'once'|'hourly'|'daily'|'weekdays'|'weekly'|'monthly'|'cron', time?: 'HH:MM', minute?, days?: ['mon',…], dayOfMonth?, at?: RFC 3339 (once), cron?: '5 fields', tz: IANA zone } | { kind: 'git', events: ['branch_updated'|'tag_created'], branches?: globs, tags?: globs } | { kind: 'pr', events: ['opened'|'pushed'|'merged'|'label_added'|'review_requested'|'review_submitted'|'review_comment'|'ci_failed'|'ci_passed'|'comment_command'], filters?: [{ field: 'author'|'title'|'body'|'base'|'head'|'labels'|'draft'|'merged'|'authorAssociation', op: 'equals'|'contains'|'starts_with'|'one_of'|'not_one_of'|'matches', value }] } | { kind: 'linear', team?: key or name, project?, labels? } (new Linear issues; the user connects Linear) | { kind: 'manual' } ], action: { kind?: 'new_chat'|'message_chat', chat?, harness, model?, reasoning?, prompt (a template: {{project.name}}, {{branch}}, {{pr.number}}, {{pr.title}}, {{pr.url}}, {{pr.base}}, {{pr.head}}, {{run.scheduledFor}}, {{run.isCatchUp}}, {{lastRun.summary}}), skill?, checkout?: 'worktree'|'local', sandbox?: 'read-only'|'workspace-write'|'danger-full-access', autoApprove? }, preflight?: { kind: 'no_new_commits' } | { kind: 'no_open_prs_matching', filters } | { kind: 'script', command }, policy?: { maxConcurrent, queueDepth, maxRunsPerHour, timeoutMinutes, catchUp: 'latest'|'none', quietHours?: { start, end } }, delivery?: { notify: 'findings'|'always'|'failure'|'success'|'never', autoArchiveNoAction }, memory?, allowSelfReschedule?, tools?: [{ kind: 'slack'|'linear'|'sentry'|'notion'|'custom', name, command, args }] (MCP servers the runs get; the user enters their tokens) }. Resolve times like 'in two weeks' to an absolute time yourself and confirm it with the user first."},"note":{"type":"string","description":"Why, shown to the user next to the diff."},"device":{"type":"string","description":"The device that owns the automation (id or exact name). Omit for this one."}},"required":["automation"]})~~~"},
      {"update_automation",
       R"~~~(Propose a change to an automation as a JSON merge patch over its definition (see get_automation). Like create_automation, it waits for the user's approval.)~~~",
       R"~~~({"type":"object","properties":{"automation":{"type":"string","description":"Automation id, unique id prefix, or exact name."},"patch":{"type":"object","description":"JSON merge patch (RFC 7396). Lists replace whole."},"note":{"type":"string"},"device":{"type":"string","description":"The device that owns the automation (id or exact name). Omit for this one."}},"required":["automation","patch"]})~~~"},
      {"update_automation_memory",
       R"~~~(Replace an automation's memory notes (MEMORY.md, at most 16 KiB): what the next run should know. Keep them short and current; summarize instead of appending forever. In an automation run, omit automation to update your own.)~~~",
       R"~~~({"type":"object","properties":{"automation":{"type":"string","description":"Automation id, unique id prefix, or exact name."},"content":{"type":"string"}},"required":["content"]})~~~"},
      {"report_result",
       R"~~~(Report this automation run's result, once, when you finish. status: done (you found or changed something; summarize it), no_action (checked, nothing to do; the run is archived quietly), blocked (a person must decide; say what), failed (you couldn't do the job; say why). The summary (at most 2 KB) is what the user reads in the inbox.)~~~",
       R"~~~({"type":"object","properties":{"status":{"type":"string","enum":["done","no_action","blocked","failed"]},"summary":{"type":"string"}},"required":["status","summary"]})~~~"},
      {"reschedule_automation",
       R"~~~(Move this automation's next run to another time (RFC 3339, within 31 days), when the automation allows it. It can't change triggers, the prompt or permissions.)~~~",
       R"~~~({"type":"object","properties":{"at":{"type":"string","description":"RFC 3339 time, e.g. 2026-11-02T09:00:00+01:00"}},"required":["at"]})~~~"},
  };
}

}  // namespace rovedizi::mcp::catalogue
