/*
 * Turns session commands, and the run requests inside them, into JSON and back, and splits the
 * reference an attachment holds while its upload is pending. A command is tagged by a kind word
 * whose position in one table equals the variant index, so writing and reading both depend on that
 * table. The readers check members one after another and return the first error, not a partly
 * filled struct. A sandbox cap is the exception: a bad one falls back to a strict value instead of
 * failing the command.
 */
#include "chat_doc/command_payload.h"

#include <array>

#include <boost/json/array.hpp>

#include "util/json_fields.h"

namespace rovedizi::chat_doc {
namespace {

namespace jf = util::json_fields;

// The order must match the alternatives of SessionCommandPayload::Variant: kind() indexes this
// table with value.index(), and deserialize switches on the position found here. Steer is
// alternative 1, so "steer" sits at 1; moving one without the other would tag commands with the
// wrong word.
constexpr std::array<std::string_view, 4> kPayloadKinds = {"run", "steer", "interrupt",
                                                           "respondInput"};

// None becomes an explicit null, so keys written through this are present in the output even when
// unset.
boost::json::value opt_value(const std::optional<std::string>& v) {
  if (v) return boost::json::value(*v);
  return nullptr;
}

std::expected<McpServer, util::JsonError> read_mcp(const boost::json::value& v) {
  auto o = jf::as_object(v, "struct McpServer");
  if (!o) return std::unexpected(o.error());
  McpServer m;
  auto name = jf::req_string(**o, "name");
  if (!name) return std::unexpected(name.error());
  auto command = jf::req_string(**o, "command");
  if (!command) return std::unexpected(command.error());
  auto args = jf::string_list(**o, "args", false);
  if (!args) return std::unexpected(args.error());
  m.name = std::move(*name);
  m.command = std::move(*command);
  m.args = std::move(*args);
  // A missing env leaves the map empty, but if_contains also returns a member that is null, so
  // "env": null fails the object check below.
  if (const boost::json::value* env = (*o)->if_contains("env")) {
    if (!env->is_object()) return std::unexpected(util::invalid_type(*env, "a map"));
    for (const auto& member : env->get_object()) {
      if (!member.value().is_string()) {
        return std::unexpected(util::invalid_type(member.value(), "a string"));
      }
      // The target is a std::map, so the variables are later written in key order, whatever order
      // they were read in.
      m.env[std::string(member.key())] = std::string(member.value().get_string());
    }
  }
  return m;
}

std::expected<WorktreeSpec, util::JsonError> read_worktree(const boost::json::value& v) {
  auto o = jf::as_object(v, "struct WorktreeSpec");
  if (!o) return std::unexpected(o.error());
  auto repo = jf::req_string(**o, "repoPath");
  if (!repo) return std::unexpected(repo.error());
  auto base = jf::req_string(**o, "base");
  if (!base) return std::unexpected(base.error());
  auto space = jf::opt_string(**o, "spaceId");
  if (!space) return std::unexpected(space.error());
  return WorktreeSpec{std::move(*repo), std::move(*base), std::move(*space)};
}

// An agent's cap ("sandboxCap"): absent or null is none, a word that does not read holds the
// command to read-only.
std::optional<SandboxMode> read_cap(const boost::json::object& o) {
  const boost::json::value* cap = jf::find(o, "sandboxCap");
  if (!cap || cap->is_null()) return std::nullopt;
  // Stays empty for a non-string or an unknown word, and the return below turns that into
  // ReadOnly. Returning the empty optional itself would mean no cap at all: 7 or "Loose" would
  // then lift the limit instead of tightening it.
  std::optional<SandboxMode> read;
  if (cap->is_string()) {
    if (auto word = proto::sandbox_mode_from(cap->get_string())) read = *word;
  }
  return read.value_or(SandboxMode::ReadOnly);
}

}  // namespace

std::optional<PendingUpload> parse_pending_upload(std::string_view attachment) {
  if (!attachment.starts_with(kPendingPrefix)) return std::nullopt;
  std::string_view rest = attachment.substr(kPendingPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return std::nullopt;
  }
  return PendingUpload{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

// Unset fields are written in two ways: model, reasoning and resume become null, while harness,
// attachments, worktree and mcp are left out. Insertion order is the output order, and the tests
// compare the exact text, so moving a line changes the result.
boost::json::value RunRequest::serialize(const RunRequest& r) {
  boost::json::object o;
  o["prompt"] = r.prompt;
  if (r.harness) o["harness"] = r.harness->wire_name();
  o["model"] = opt_value(r.model);
  if (r.reasoning) {
    o["reasoning"] = proto::reasoning_effort_word(*r.reasoning);
  } else {
    o["reasoning"] = nullptr;
  }
  o["modelOptions"] = r.model_options;
  o["cwd"] = r.cwd;
  o["sandbox"] = proto::sandbox_mode_word(r.sandbox);
  o["autoApprove"] = r.auto_approve;
  o["resume"] = opt_value(r.resume);
  if (!r.attachments.empty()) o["attachments"] = jf::string_array(r.attachments);
  if (r.worktree) {
    boost::json::object w;
    w["repoPath"] = r.worktree->repo_path;
    w["base"] = r.worktree->base;
    if (r.worktree->space_id) w["spaceId"] = *r.worktree->space_id;
    o["worktree"] = std::move(w);
  }
  if (r.mcp) {
    boost::json::object m;
    m["name"] = r.mcp->name;
    m["command"] = r.mcp->command;
    // Unlike attachments, args and env are written even when empty.
    m["args"] = jf::string_array(r.mcp->args);
    boost::json::object env;
    for (const auto& [k, v] : r.mcp->env) env[k] = v;
    m["env"] = std::move(env);
    o["mcp"] = std::move(m);
  }
  return o;
}

// The order of the checks decides which error is reported when several members are bad, since the
// first failure returns.
std::expected<RunRequest, util::JsonError> RunRequest::deserialize(const boost::json::value& v) {
  auto ob = jf::as_object(v, "struct RunRequest");
  if (!ob) return std::unexpected(ob.error());
  const auto& o = **ob;
  RunRequest r;
  auto prompt = jf::req_string(o, "prompt");
  if (!prompt) return std::unexpected(prompt.error());
  r.prompt = std::move(*prompt);
  if (const boost::json::value* h = jf::find(o, "harness")) {
    auto kind = proto::HarnessKind::deserialize(*h);
    if (!kind) return std::unexpected(util::JsonError{kind.error().message});
    r.harness = *kind;
  }
  auto model = jf::opt_string(o, "model");
  if (!model) return std::unexpected(model.error());
  r.model = std::move(*model);
  if (const boost::json::value* re = jf::find(o, "reasoning")) {
    // read_word yields a position in the word table, which is cast straight to the enum, so the
    // table's order must follow the enumerators. The sandbox below relies on the same match.
    auto i = jf::read_word(*re, proto::kReasoningEffortWords);
    if (!i) return std::unexpected(i.error());
    r.reasoning = static_cast<ReasoningEffort>(*i);
  }
  // Absent leaves the options empty; a present null is rejected. The object is copied as it
  // stands, without looking at its keys.
  if (const boost::json::value* mo = o.if_contains("modelOptions")) {
    if (!mo->is_object()) return std::unexpected(util::invalid_type(*mo, "a map"));
    r.model_options = mo->get_object();
  }
  auto cwd = jf::req_string(o, "cwd");
  if (!cwd) return std::unexpected(cwd.error());
  r.cwd = std::move(*cwd);
  const boost::json::value* sandbox = o.if_contains("sandbox");
  // The sandbox must be stated by the sender. The WorkspaceWrite default in the struct does not
  // stand in for a missing member here.
  if (sandbox == nullptr) return std::unexpected(util::missing_field("sandbox"));
  auto si = jf::read_word(*sandbox, proto::kSandboxModeWords);
  if (!si) return std::unexpected(si.error());
  r.sandbox = static_cast<SandboxMode>(*si);
  auto approve = jf::bool_or(o, "autoApprove", false);
  if (!approve) return std::unexpected(approve.error());
  r.auto_approve = *approve;
  auto resume = jf::opt_string(o, "resume");
  if (!resume) return std::unexpected(resume.error());
  r.resume = std::move(*resume);
  // A request without this key still reads, which it must, because serialize drops the key when
  // the list is empty.
  auto attachments = jf::string_list(o, "attachments", false);
  if (!attachments) return std::unexpected(attachments.error());
  r.attachments = std::move(*attachments);
  if (const boost::json::value* w = jf::find(o, "worktree")) {
    auto spec = read_worktree(*w);
    if (!spec) return std::unexpected(spec.error());
    r.worktree = std::move(*spec);
  }
  if (const boost::json::value* m = jf::find(o, "mcp")) {
    auto server = read_mcp(*m);
    if (!server) return std::unexpected(server.error());
    r.mcp = std::move(*server);
  }
  return r;
}

std::string_view SessionCommandPayload::kind() const {
  return kPayloadKinds[value.index()];
}

// Interrupt has no branch because it carries no data: its output is just {"kind":"interrupt"}. A
// new alternative with fields needs a branch here, or they are silently lost.
boost::json::value SessionCommandPayload::serialize(const SessionCommandPayload& p) {
  boost::json::object o;
  o["kind"] = p.kind();
  if (const auto* run = std::get_if<Run>(&p.value)) {
    o["request"] = RunRequest::serialize(run->request);
    o["messageId"] = run->message_id;
  } else if (const auto* steer = std::get_if<Steer>(&p.value)) {
    o["prompt"] = steer->prompt;
    // A missing message id is written as null, while a missing cap is left out altogether.
    o["messageId"] = opt_value(steer->message_id);
    if (steer->sandbox_cap) o["sandboxCap"] = proto::sandbox_mode_word(*steer->sandbox_cap);
  } else if (const auto* answer = std::get_if<RespondInput>(&p.value)) {
    o["requestId"] = answer->request_id;
    o["answers"] = write_answers(answer->answers);
    if (answer->sandbox_cap) o["sandboxCap"] = proto::sandbox_mode_word(*answer->sandbox_cap);
  }
  return o;
}

std::expected<SessionCommandPayload, util::JsonError> SessionCommandPayload::deserialize(
    const boost::json::value& v) {
  auto ob = jf::as_object(v, "internally tagged enum SessionCommandPayload");
  if (!ob) return std::unexpected(ob.error());
  const auto& o = **ob;
  const boost::json::value* kind = o.if_contains("kind");
  if (kind == nullptr) return std::unexpected(util::missing_field("kind"));
  auto index = jf::read_word(*kind, kPayloadKinds);
  if (!index) return std::unexpected(index.error());
  // A successful read_word gives 0 to 3, so default handles only 3, "respondInput". A fifth kind
  // would also land there unless it got its own case.
  switch (*index) {
    case 0: {
      const boost::json::value* req = o.if_contains("request");
      if (req == nullptr) return std::unexpected(util::missing_field("request"));
      auto request = RunRequest::deserialize(*req);
      if (!request) return std::unexpected(request.error());
      auto id = jf::req_string(o, "messageId");
      if (!id) return std::unexpected(id.error());
      return SessionCommandPayload{Run{std::move(*request), std::move(*id)}};
    }
    case 1: {
      auto prompt = jf::req_string(o, "prompt");
      if (!prompt) return std::unexpected(prompt.error());
      auto id = jf::opt_string(o, "messageId");
      if (!id) return std::unexpected(id.error());
      // read_cap has no error to report, so it can run inside the initializer after the members
      // that can fail.
      Steer steer{std::move(*prompt), std::move(*id), read_cap(o)};
      return SessionCommandPayload{std::move(steer)};
    }
    // Other members beside the kind, such as a prompt, are ignored.
    case 2:
      return SessionCommandPayload{Interrupt{}};
    default: {
      auto id = jf::req_string(o, "requestId");
      if (!id) return std::unexpected(id.error());
      const boost::json::value* answers = o.if_contains("answers");
      if (answers == nullptr) return std::unexpected(util::missing_field("answers"));
      auto list = read_answers(*answers);
      if (!list) return std::unexpected(list.error());
      return SessionCommandPayload{RespondInput{std::move(*id), std::move(*list), read_cap(o)}};
    }
  }
}

}  // namespace rovedizi::chat_doc
