/*
 * Converts invocations to and from JSON, and finds the prompt links that carry that JSON as
 * hexadecimal text. The search runs decode_link_hex, JSON parsing, from_value and is_valid in that
 * order, then rebuilds the link with canonical_link and accepts it only if the prompt text
 * matches. to_value therefore fixes the accepted form as well as the output: a change in its keys
 * or their order makes links in the earlier form fail to match.
 */
#include "proto/invocation.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "proto/markdown_links.h"
#include "proto/mentions.h"
#include "proto/unicode.h"
#include "util/hex.h"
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
    // Keys are written out in insertion order, so these assignments set the order in the JSON text
    // and in the hex built from it.
    o["kind"] = "command";
    o["name"] = c->name;
    return o;
  }
  const auto& s = std::get<Invocation::Skill>(invocation.value);
  o["kind"] = "skill";
  o["name"] = s.name;
  o["path"] = s.path;
  // A link that spells out "command":null can be read, but is rebuilt here without that key and so
  // does not match.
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
  // A command needs just its name; a "path" in the same object is neither checked nor kept.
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
    // read_field also takes an index, so "harness":6 reads as pi, and to_value writes it back as
    // "pi".
    auto harness = HarnessKind::read_field(*h);
    if (!harness) return std::unexpected(InvocationReadError{harness.error().message});
    skill.command = SkillCommand{std::move(*command_name), *harness};
  }
  return Invocation{std::move(skill)};
}

bool is_valid_name(std::string_view name) {
  return !name.empty() && !unicode::any_char(name, [](char32_t c) {
    return unicode::is_whitespace(c) || unicode::is_control(c);
  });
}

bool is_valid_path(std::string_view path) {
  return !path.empty() && !unicode::any_char(path, unicode::is_control);
}

bool is_valid_command_name(std::string_view name) {
  return !name.empty() && !unicode::any_char(name, [](char32_t c) {
    return !unicode::is_alphanumeric(c) && c != U'-' && c != U'.' && c != U':' && c != U'_';
  });
}

bool is_valid(const Invocation& invocation) {
  if (const auto* c = std::get_if<Invocation::Command>(&invocation.value)) {
    return is_valid_name(c->name);
  }
  const auto& s = std::get<Invocation::Skill>(invocation.value);
  // The command name has the strictest rule: a slash or a dollar sign passes in the skill's name
  // but not there.
  return is_valid_name(s.name) && is_valid_path(s.path) &&
         (!s.command || is_valid_command_name(s.command->name));
}

std::string canonical_link(const Invocation& invocation) {
  bool command = std::holds_alternative<Invocation::Command>(invocation.value);
  const std::string& name = command ? std::get<Invocation::Command>(invocation.value).name
                                    : std::get<Invocation::Skill>(invocation.value).name;
  std::string out = "[";
  out += command ? '/' : '$';
  out += mentions::escape_link_label(name);
  out += "](";
  out += kScheme;
  // The JSON starts with {"kind", so the hex starts with 7b226b696e6422.
  out += util::to_hex(to_json(invocation));
  out += ')';
  return out;
}

std::optional<std::uint8_t> decode_hex_pair(char high, char low) {
  const int h = util::hex_digit_value(high);
  const int l = util::hex_digit_value(low);
  // A negative digit value marks a character that is not hexadecimal. For "7b" the digits are 7
  // and 11, giving 7 * 16 + 11 = 123, the byte of "{".
  if (h < 0 || l < 0) return std::nullopt;
  return static_cast<std::uint8_t>(h * 16 + l);
}

namespace {

// The bytes a link's hexadecimal rest (of even length) spells, two characters a byte; none when
// a pair is not hexadecimal.
std::optional<std::string> decode_link_hex(std::string_view hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // Each step takes a full pair; the caller has already refused odd lengths, which would lose
  // their last character here.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    auto byte = decode_hex_pair(hex[i], hex[i + 1]);
    if (!byte) return std::nullopt;
    bytes.push_back(static_cast<char>(*byte));
  }
  return bytes;
}

}  // namespace

std::vector<InvocationLink> find_invocation_links(std::string_view prompt) {
  std::vector<InvocationLink> found;
  if (prompt.find(kScheme) == std::string_view::npos) return found;
  for (const auto& link : markdown::scan_links(prompt)) {
    auto dest = link.destination;
    // The scheme is 16 characters long, so the whole length is even exactly when the hex part is.
    // A rest of three digits makes 19 and is skipped.
    if (dest.size() < kScheme.size() || !dest.starts_with(kScheme) || dest.size() % 2 != 0) {
      continue;
    }
    auto hex = dest.substr(kScheme.size());
    bool ascii = true;
    for (unsigned char c : hex) ascii = ascii && c < 0x80;
    if (!ascii || hex.empty()) continue;
    // Pairs that are not hexadecimal skip the link.
    auto json = decode_link_hex(hex);
    if (!json) continue;
    auto value = util::json_parse(*json);
    if (!value) continue;
    auto invocation = from_value(*value);
    // from_value checks the shape and is_valid the content: a name with a space gets through the
    // first and is stopped by the second.
    if (!invocation || !is_valid(*invocation)) continue;
    auto canonical = canonical_link(*invocation);
    // Compares the prompt's own text with the rebuilt link, so upper-case hex, extra keys or
    // another key order decode well but are not accepted.
    auto range = markdown::canonical_range_allowing_bare_backticks(prompt, link, canonical);
    if (!range) continue;
    found.push_back({*range, std::move(*invocation)});
  }
  return found;
}

}  // namespace rovedizi::proto::invocation
