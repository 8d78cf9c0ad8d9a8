/*
 * Turns one stored part map into a typed value, or into the first error met. The two required
 * strings are read first; then tables pair most other keys with the address of the member each
 * fills, grouped by the JSON type expected. Keys it does not name are never looked at.
 */
#include "chat_doc/stored_part.h"

#include <array>
#include <utility>

#include "util/json_fields.h"

namespace rovedizi::chat_doc {

namespace jf = util::json_fields;

std::expected<DocPartJson, util::JsonError> DocPartJson::deserialize(const boost::json::value& v) {
  auto ob = jf::as_object(v, "struct DocPartJson");
  if (!ob) return std::unexpected(ob.error());
  const auto& o = **ob;
  DocPartJson p;
  auto id = jf::req_string(o, "id");
  if (!id) return std::unexpected(id.error());
  auto kind = jf::req_string(o, "kind");
  if (!kind) return std::unexpected(kind.error());
  p.id = std::move(*id);
  p.kind = std::move(*kind);
  // The pointers refer to the local p. The array size must equal the number of rows: a size too
  // large would leave a null pointer that the loop below writes through.
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 18> strings = {{
      {"path", &p.path},
      {"name", &p.name},
      {"mimeType", &p.mime_type},
      {"text", &p.text},
      {"reasoning", &p.reasoning},
      {"message", &p.message},
      {"sourceChatId", &p.source_chat_id},
      {"sourceTitle", &p.source_title},
      {"fromProvider", &p.from_provider},
      {"toProvider", &p.to_provider},
      {"fromHarness", &p.from_harness},
      {"toHarness", &p.to_harness},
      {"output", &p.output},
      {"outputRef", &p.output_ref},
      {"diffRef", &p.diff_ref},
      {"subagentRef", &p.subagent_ref},
      {"subagentStatus", &p.subagent_status},
      {"subagentTail", &p.subagent_tail},
  }};
  for (const auto& [key, field] : strings) {
    auto s = jf::opt_string(o, key);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  // Copied whole whatever their JSON type, so "call" is not checked here to be a readable
  // ToolCall.
  const std::array<std::pair<std::string_view, std::optional<boost::json::value>*>, 4> values = {{
      {"call", &p.call},
      {"questions", &p.questions},
      {"diff", &p.diff},
      {"diffStats", &p.diff_stats},
  }};
  for (const auto& [key, field] : values) {
    if (const boost::json::value* x = jf::find(o, key)) *field = *x;
  }
  for (auto [key, field] : {std::pair{"isError", &p.is_error}, std::pair{"resolved", &p.resolved},
                            std::pair{"approval", &p.approval}}) {
    if (const boost::json::value* x = jf::find(o, key)) {
      // No conversion is tried: 1 or "true" fails the whole part.
      if (!x->is_bool()) return std::unexpected(util::invalid_type(*x, "a boolean"));
      *field = x->get_bool();
    }
  }
  if (const boost::json::value* x = jf::find(o, "outputBytes")) {
    auto n = jf::as_u64(*x);
    if (!n) return std::unexpected(util::invalid_type(*x, "u64"));
    p.output_bytes = *n;
  }
  return p;
}

}  // namespace rovedizi::chat_doc
