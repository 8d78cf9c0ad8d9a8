#include "engine/automations/automation.h"

#include "util/json_write.h"

namespace rovedizi::automations {
namespace {

std::string unexpected_part(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      return "integer `" + std::to_string(value.get_int64()) + "`";
    case boost::json::kind::uint64:
      return "integer `" + std::to_string(value.get_uint64()) + "`";
    case boost::json::kind::double_: {
      std::string text = "floating point `";
      util::json_append_double(text, value.get_double());
      return text + "`";
    }
    case boost::json::kind::string: {
      std::string text = "string ";
      util::json_append_string(text, value.get_string());
      return text;
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

}  // namespace

std::expected<Automation, std::string> Automation::read_json(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (!object) {
    return std::unexpected("invalid type: " + unexpected_part(value) +
                           ", expected struct Automation");
  }
  return Automation{*object};
}

}  // namespace rovedizi::automations
