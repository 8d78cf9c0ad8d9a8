#include "proto/invocation.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "proto/markdown_links.h"
#include "proto/mentions.h"
#include "proto/unicode.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::proto::invocation {
namespace {

std::expected<std::string, InvocationReadError> read_string(const boost::json::object& o,
                                                            std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::unexpected(InvocationReadError{"missing field `" + std::string(key) + "`"});
  if (!v->is_string()) {
    return std::unexpected(InvocationReadError{"field `" + std::string(key) + "` is not a string"});
  }
  return std::string(v->get_string());
}

}  // namespace

boost::json::value to_value(const Invocation& invocation) {
  boost::json::object o;
  if (const auto* c = std::get_if<Invocation::Command>(&invocation.value)) {
    o["kind"] = "command";
    o["name"] = c->name;
    return o;
  }
  const auto& s = std::get<Invocation::Skill>(invocation.value);
  o["kind"] = "skill";
  o["name"] = s.name;
  o["path"] = s.path;
  if (s.command) {
    boost::json::object command;
    command["name"] = s.command->name;
    command["harness"] = s.command->harness.to_value();
    o["command"] = std::move(command);
  }
  return o;
}

std::string to_json(const Invocation& invocation) {
  return util::json_compact(to_value(invocation));
}

std::expected<Invocation, InvocationReadError> from_value(const boost::json::value& value) {
  const auto* o = value.if_object();
  if (!o) return std::unexpected(InvocationReadError{"invocation is not an object"});
  auto kind = read_string(*o, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto name = read_string(*o, "name");
  if (!name) return std::unexpected(name.error());
  if (*kind == "command") return Invocation{Invocation::Command{std::move(*name)}};
  if (*kind != "skill") {
    return std::unexpected(
        InvocationReadError{"unknown variant `" + *kind + "`, expected `command` or `skill`"});
  }
  auto path = read_string(*o, "path");
  if (!path) return std::unexpected(path.error());
  Invocation::Skill skill{std::move(*name), std::move(*path), std::nullopt};
  if (const auto* c = o->if_contains("command"); c && !c->is_null()) {
    const auto* co = c->if_object();
    if (!co) return std::unexpected(InvocationReadError{"field `command` is not an object"});
    auto command_name = read_string(*co, "name");
    if (!command_name) return std::unexpected(command_name.error());
    const auto* h = co->if_contains("harness");
    if (!h) return std::unexpected(InvocationReadError{"missing field `harness`"});
    auto harness = HarnessKind::read_field(*h);
    if (!harness) return std::unexpected(InvocationReadError{harness.error().message});
    skill.command = SkillCommand{std::move(*command_name), *harness};
  }
  return Invocation{std::move(skill)};
}

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    auto d = unicode::decode_at(name, i);
    if (unicode::is_whitespace(d.code_point) || unicode::is_control(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

bool is_valid_path(std::string_view path) {
  if (path.empty()) return false;
  for (std::size_t i = 0; i < path.size();) {
    auto d = unicode::decode_at(path, i);
    if (unicode::is_control(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

bool is_valid_command_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    auto d = unicode::decode_at(name, i);
    char32_t c = d.code_point;
    if (!unicode::is_alphanumeric(c) && c != U'-' && c != U'.' && c != U':' && c != U'_') {
      return false;
    }
    i += d.length;
  }
  return true;
}

bool is_valid(const Invocation& invocation) {
  if (const auto* c = std::get_if<Invocation::Command>(&invocation.value)) {
    return is_valid_name(c->name);
  }
  const auto& s = std::get<Invocation::Skill>(invocation.value);
  return is_valid_name(s.name) && is_valid_path(s.path) &&
         (!s.command || is_valid_command_name(s.command->name));
}

std::string canonical_link(const Invocation& invocation) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool command = std::holds_alternative<Invocation::Command>(invocation.value);
  const std::string& name = command ? std::get<Invocation::Command>(invocation.value).name
                                    : std::get<Invocation::Skill>(invocation.value).name;
  std::string out = "[";
  out += command ? '/' : '$';
  out += mentions::escape_link_label(name);
  out += "](";
  out += kScheme;
  for (unsigned char c : to_json(invocation)) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  out += ')';
  return out;
}

std::optional<std::uint8_t> decode_hex_pair(char high, char low) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int h = value(high);
  int l = value(low);
  if (h < 0 || l < 0) return std::nullopt;
  return static_cast<std::uint8_t>(h * 16 + l);
}

std::vector<InvocationLink> find_invocation_links(std::string_view prompt) {
  std::vector<InvocationLink> found;
  if (prompt.find(kScheme) == std::string_view::npos) return found;
  for (const auto& link : markdown::scan_links(prompt)) {
    auto dest = link.destination;
    if (dest.size() < kScheme.size() || !dest.starts_with(kScheme) || dest.size() % 2 != 0) {
      continue;
    }
    auto hex = dest.substr(kScheme.size());
    bool ascii = true;
    for (unsigned char c : hex) ascii = ascii && c < 0x80;
    if (!ascii || hex.empty()) continue;
    std::string json;
    json.reserve(hex.size() / 2);
    bool decoded = true;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      auto byte = decode_hex_pair(hex[i], hex[i + 1]);
      if (!byte) {
        decoded = false;
        break;
      }
      json += static_cast<char>(*byte);
    }
    if (!decoded) continue;
    auto value = util::json_parse(json);
    if (!value) continue;
    auto invocation = from_value(*value);
    if (!invocation || !is_valid(*invocation)) continue;
    auto canonical = canonical_link(*invocation);
    auto range = markdown::canonical_range(prompt, link, canonical);
    if (!range)
      range = markdown::canonical_range(prompt, link, mentions::unescape_backticks(canonical));
    if (!range) continue;
    found.push_back({*range, std::move(*invocation)});
  }
  return found;
}

}  // namespace rovedizi::proto::invocation
