#include "harness/opencode/events_v2.h"

#include <boost/json.hpp>

#include "util/json_fields.h"
#include "util/utf8.h"

namespace rovedizi::harness::opencode {

namespace json = boost::json;

namespace {

using util::json_fields::member_or_null;

std::string text_of(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string();
}

json::value or_null(const json::value& v) {
  return v.is_null() ? json::value(nullptr) : v;
}

// The member as given (null included), or `fallback` when `data` does not hold it.
json::value given_or(const json::value& data, std::string_view key, json::value fallback) {
  if (const auto* object = data.if_object()) {
    if (const auto* member = object->if_contains(key)) return *member;
  }
  return fallback;
}

std::string ordinal_id(const json::value& data, char kind) {
  const auto& ordinal = member_or_null(data, "ordinal");
  std::int64_t n = 0;
  if (ordinal.is_int64() && ordinal.get_int64() >= 0) n = ordinal.get_int64();
  if (ordinal.is_uint64()) n = static_cast<std::int64_t>(ordinal.get_uint64());
  return text_of(member_or_null(data, "assistantMessageID")) + ":" + kind + std::to_string(n);
}

json::object session_error(const std::string& session, const json::value& data) {
  const auto& error = member_or_null(data, "error");
  std::string name = text_of(member_or_null(error, "type"));
  const auto& message = member_or_null(error, "message");
  std::string text = message.is_string() && !message.get_string().empty()
                         ? std::string(message.get_string())
                         : name;
  return json::object{
      {"type", "session.error"},
      {"properties",
       json::object{
           {"sessionID", session},
           {"error", json::object{{"name", name}, {"data", json::object{{"message", text}}}}}}}};
}

json::object idle(const std::string& session) {
  return json::object{{"type", "session.idle"},
                      {"properties", json::object{{"sessionID", session}}}};
}

json::object tool_event(const std::string& session, const json::value& data,
                        const std::string& tool, json::object state) {
  std::string identity = session + ":" + text_of(member_or_null(data, "assistantMessageID")) + ":" +
                         text_of(member_or_null(data, "id"));
  json::object part{{"sessionID", session},
                    {"messageID", or_null(member_or_null(data, "assistantMessageID"))},
                    {"id", identity},
                    {"callID", identity},
                    {"type", "tool"},
                    {"tool", tool},
                    {"state", std::move(state)}};
  return json::object{{"type", "message.part.updated"},
                      {"properties", json::object{{"part", std::move(part)}}}};
}

json::object text_part(const std::string& session, const json::value& data, bool reasoning) {
  json::object part{{"sessionID", session},
                    {"id", ordinal_id(data, reasoning ? 'r' : 't')},
                    {"messageID", or_null(member_or_null(data, "assistantMessageID"))},
                    {"type", reasoning ? "reasoning" : "text"},
                    {"text", given_or(data, "text", "")}};
  return json::object{{"type", "message.part.updated"},
                      {"properties", json::object{{"part", std::move(part)}}}};
}

json::object delta(const std::string& session, const json::value& data, bool reasoning) {
  return json::object{
      {"type", "message.part.delta"},
      {"properties",
       json::object{{"sessionID", session},
                    {"messageID", or_null(member_or_null(data, "assistantMessageID"))},
                    {"partID", ordinal_id(data, reasoning ? 'r' : 't')},
                    {"field", "text"},
                    {"delta", given_or(data, "delta", "")}}}};
}

std::optional<json::object> form_field_question(const json::value& field) {
  const auto& description = member_or_null(field, "description");
  const auto& title = member_or_null(field, "title");
  std::string text;
  if (description.is_string() && !util::trim(description.get_string()).empty()) {
    text = description.get_string();
  } else if (title.is_string()) {
    text = title.get_string();
  } else {
    return std::nullopt;
  }
  if (util::trim(text).empty()) return std::nullopt;
  json::array options;
  if (const auto* list = member_or_null(field, "options").if_array()) {
    for (const auto& option : *list) {
      const auto& value = member_or_null(option, "value");
      const auto& label = member_or_null(option, "label");
      if (value.is_string()) {
        options.push_back(json::object{{"label", value}});
      } else if (label.is_string()) {
        options.push_back(json::object{{"label", label}});
      }
    }
  }
  return json::object{
      {"key", text_of(member_or_null(field, "key"))},
      {"header", title.is_string() && !title.get_string().empty() ? std::string(title.get_string())
                                                                  : std::string("Question")},
      {"question", text},
      {"multiple", member_or_null(field, "type").is_string() &&
                       member_or_null(field, "type").get_string() == "multiselect"},
      {"options", std::move(options)}};
}

}  // namespace

std::optional<json::object> form_to_question_event(const json::value& form) {
  boost::system::error_code ec;
  const auto* kind = form.find_pointer("/metadata/kind", ec);
  if (!kind || !kind->is_string() || kind->get_string() != "question") return std::nullopt;
  const auto& id = member_or_null(form, "id");
  const auto& session = member_or_null(form, "sessionID");
  if (!id.is_string() || !session.is_string()) return std::nullopt;
  json::array questions;
  if (const auto* fields = member_or_null(form, "fields").if_array()) {
    for (const auto& field : *fields) {
      if (auto q = form_field_question(field)) questions.push_back(std::move(*q));
    }
  }
  if (questions.empty()) return std::nullopt;
  return json::object{{"type", "question.asked"},
                      {"properties", json::object{{"id", id},
                                                  {"sessionID", session},
                                                  {"form", true},
                                                  {"questions", std::move(questions)}}}};
}

std::vector<json::object> handle_v2_event(const json::value& event, V2Maps& maps) {
  std::string type = text_of(member_or_null(event, "type"));
  const auto& data = member_or_null(event, "data");
  if (type == "form.created") {
    const auto& form = member_or_null(data, "form");
    auto translated = form_to_question_event(form.is_null() ? data : form);
    if (!translated) return {};
    return {std::move(*translated)};
  }
  const auto& session_value = member_or_null(data, "sessionID");
  if (!session_value.is_string() || session_value.get_string().empty()) return {};
  std::string session(session_value.get_string());
  if (type == "session.execution.succeeded" || type == "session.execution.failed" ||
      type == "session.execution.interrupted") {
    for (auto it = maps.open_tools.begin(); it != maps.open_tools.end();) {
      it = std::get<0>(it->first) == session ? maps.open_tools.erase(it) : std::next(it);
    }
  }
  auto tool_key = [&] {
    return std::tuple(session, text_of(member_or_null(data, "assistantMessageID")),
                      text_of(member_or_null(data, "id")));
  };
  auto tool_name = [&] {
    auto it = maps.open_tools.find(tool_key());
    return it == maps.open_tools.end() ? std::string() : it->second;
  };
  auto take_tool = [&] {
    auto it = maps.open_tools.find(tool_key());
    if (it == maps.open_tools.end()) return std::string();
    auto name = it->second;
    maps.open_tools.erase(it);
    return name;
  };
  json::object props{{"sessionID", session}};
  if (type == "session.execution.started") {
    props["status"] = json::object{{"type", "busy"}};
    return {json::object{{"type", "session.status"}, {"properties", props}}};
  }
  if (type == "session.execution.succeeded") return {idle(session)};
  if (type == "session.execution.interrupted") {
    return {json::object{{"type", "session.interrupted"}, {"properties", props}}};
  }
  if (type == "session.execution.failed") return {session_error(session, data), idle(session)};
  if (type == "session.status") {
    return {json::object{{"type", "session.status"}, {"properties", data}}};
  }
  if (type == "session.retry.scheduled") {
    const auto& error = member_or_null(data, "error");
    const auto& message = member_or_null(error, "message");
    const auto& etype = member_or_null(error, "type");
    std::string reason = message.is_string() && !message.get_string().empty()
                             ? std::string(message.get_string())
                         : etype.is_string() ? std::string(etype.get_string())
                                             : std::string("provider retry");
    props["status"] = json::object{{"type", "retry"},
                                   {"attempt", or_null(member_or_null(data, "attempt"))},
                                   {"next", or_null(member_or_null(data, "at"))},
                                   {"message", reason}};
    return {json::object{{"type", "session.status"}, {"properties", props}}};
  }
  if (type == "session.step.started") {
    const auto& model = member_or_null(data, "model");
    const auto& provider = member_or_null(model, "providerID");
    const auto& id = member_or_null(model, "id");
    if (provider.is_string() && !provider.get_string().empty() && id.is_string() &&
        !id.get_string().empty()) {
      maps.session_models[session] = {std::string(provider.get_string()),
                                      std::string(id.get_string())};
    }
    json::object info{{"sessionID", session},
                      {"id", or_null(member_or_null(data, "assistantMessageID"))},
                      {"role", "assistant"}};
    return {
        json::object{{"type", "message.updated"}, {"properties", json::object{{"info", info}}}}};
  }
  if (type == "session.step.ended") {
    const auto& tokens = member_or_null(data, "tokens");
    if (!tokens.is_object()) return {};
    json::object info{
        {"sessionID", session}, {"id", "usage"}, {"role", "assistant"}, {"tokens", tokens}};
    if (auto it = maps.session_models.find(session); it != maps.session_models.end()) {
      info["providerID"] = it->second.first;
      info["modelID"] = it->second.second;
    }
    return {
        json::object{{"type", "message.updated"}, {"properties", json::object{{"info", info}}}}};
  }
  if (type == "session.step.failed") {
    if (text_of(member_or_null(member_or_null(data, "error"), "type")) == "aborted") return {};
    auto warning = session_error(session, data);
    warning["type"] = "session.warning";
    return {std::move(warning)};
  }
  if (type == "session.text.started" || type == "session.text.ended")
    return {text_part(session, data, false)};
  if (type == "session.reasoning.started" || type == "session.reasoning.ended") {
    return {text_part(session, data, true)};
  }
  if (type == "session.text.delta") return {delta(session, data, false)};
  if (type == "session.reasoning.delta") return {delta(session, data, true)};
  if (type == "session.tool.input.started") {
    maps.open_tools[tool_key()] = text_of(member_or_null(data, "name"));
    return {tool_event(session, data, maps.open_tools[tool_key()],
                       json::object{{"status", "pending"}})};
  }
  if (type == "session.tool.called") {
    return {tool_event(
        session, data, tool_name(),
        json::object{{"status", "running"}, {"input", given_or(data, "input", json::object())}})};
  }
  if (type == "session.tool.progress") {
    return {tool_event(session, data, tool_name(),
                       json::object{{"status", "running"},
                                    {"metadata", or_null(member_or_null(data, "metadata"))}})};
  }
  if (type == "session.tool.success") {
    auto name = take_tool();
    std::string output;
    if (const auto* content = member_or_null(data, "content").if_array()) {
      bool first = true;
      for (const auto& item : *content) {
        const auto& t = member_or_null(item, "text");
        if (!t.is_string()) continue;
        if (!first) output += '\n';
        output += t.get_string();
        first = false;
      }
    }
    return {
        tool_event(session, data, name, json::object{{"status", "completed"}, {"output", output}})};
  }
  if (type == "session.tool.failed" || type == "session.tool.error") {
    auto name = take_tool();
    const auto& error = member_or_null(data, "error");
    std::string text = member_or_null(error, "message").is_string()
                           ? text_of(member_or_null(error, "message"))
                       : error.is_string() ? std::string(error.get_string())
                                           : std::string();
    return {tool_event(session, data, name, json::object{{"status", "error"}, {"error", text}})};
  }
  if (type == "session.created") {
    const auto& title = member_or_null(data, "title");
    json::object info{{"id", session},
                      {"parentID", or_null(member_or_null(data, "parentID"))},
                      {"title", title.is_null() ? or_null(member_or_null(data, "slug")) : title}};
    return {
        json::object{{"type", "session.created"}, {"properties", json::object{{"info", info}}}}};
  }
  if (type == "permission.asked") {
    if (!member_or_null(data, "id").is_string()) return {};
    return {json::object{{"type", "permission.asked"}, {"properties", data}}};
  }
  return {};
}

}  // namespace rovedizi::harness::opencode
