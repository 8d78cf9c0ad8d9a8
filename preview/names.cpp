#include "preview/names.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include <boost/json.hpp>

#include "util/ascii.h"
#include "util/hex.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::preview {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t kSlugLength = 48;
constexpr std::size_t kBaseBytes = 58;
constexpr std::size_t kSuffixBase = 48;

bool is_decimal(std::string_view word, std::uint64_t* value) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || word.size() > 19) return false;
  if (!std::all_of(word.begin(), word.end(), util::is_ascii_digit)) return false;
  std::from_chars(word.data(), word.data() + word.size(), *value);
  return true;
}

std::string_view last_part(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// The part before the last dot, unless that dot opens the text.
std::string_view stem_of(std::string_view component) {
  auto dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return component;
  return component.substr(0, dot);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

using NamesKind = NamesError::Kind;

std::unexpected<NamesError> names_fault(NamesKind kind, std::string key = {}) {
  return std::unexpected(NamesError{kind, std::move(key)});
}

// Required members of one names-file object, or of its positional array form.
class Fields {
 public:
  Fields(const json::value& value, std::initializer_list<std::string_view> keys) {
    if (const auto* object = value.if_object()) {
      for (auto key : keys) {
        const json::value* found = object->if_contains(key);
        values_.push_back(found);
        if (!found && !error_) error_ = NamesError{NamesKind::Missing, std::string(key)};
      }
    } else if (const auto* array = value.if_array()) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        values_.push_back(i < array->size() ? &(*array)[i] : nullptr);
        if (i >= array->size() && !error_) error_ = NamesError{NamesKind::Length};
      }
    } else {
      error_ = NamesError{NamesKind::NotRecord};
    }
  }
  const json::value* at(std::size_t i) const { return values_[i]; }
  const std::optional<NamesError>& error() const { return error_; }

 private:
  std::vector<const json::value*> values_;
  std::optional<NamesError> error_;
};

std::expected<std::string, NamesError> string_of(const json::value* value) {
  if (!value || !value->is_string()) return names_fault(NamesKind::NotText);
  return std::string(value->get_string());
}

std::expected<ServiceName, NamesError> read_service(const json::value& value) {
  Fields fields(value, {"id", "fingerprint", "label"});
  if (fields.error()) return std::unexpected(*fields.error());
  ServiceName service;
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = string_of(fields.at(i));
    if (!text) return std::unexpected(text.error());
    (i == 0 ? service.id : i == 1 ? service.fingerprint : service.label) = std::move(*text);
  }
  return service;
}

std::expected<ProjectName, NamesError> read_project(const json::value& value) {
  Fields fields(value, {"id", "label", "services"});
  if (fields.error()) return std::unexpected(*fields.error());
  ProjectName project;
  auto id = string_of(fields.at(0));
  auto label = string_of(fields.at(1));
  if (!id) return std::unexpected(id.error());
  if (!label) return std::unexpected(label.error());
  project.id = std::move(*id);
  project.label = std::move(*label);
  const auto* services = fields.at(2)->if_array();
  if (!services) return names_fault(NamesKind::NotSequence);
  for (const auto& entry : *services) {
    auto service = read_service(entry);
    if (!service) return std::unexpected(service.error());
    project.services.push_back(std::move(*service));
  }
  return project;
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<unsigned char, 4> octets, std::uint16_t port) {
  SocketAddress address;
  std::copy(octets.begin(), octets.end(), address.bytes.begin());
  address.port = port;
  return address;
}

SocketAddress SocketAddress::v6_loopback(std::uint16_t port) {
  SocketAddress address;
  address.ipv6 = true;
  address.bytes[15] = 1;
  address.port = port;
  return address;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
    return std::nullopt;
  std::string host(text.substr(0, colon));
  SocketAddress address;
  address.port = port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address.ipv6 = true;
    std::string inner = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, inner.c_str(), address.bytes.data()) != 1) return std::nullopt;
    return address;
  }
  if (::inet_pton(AF_INET, host.c_str(), address.bytes.data()) != 1) return std::nullopt;
  return address;
}

std::string SocketAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  std::string out = ipv6 ? "[" + std::string(buffer) + "]" : std::string(buffer);
  return out + ":" + std::to_string(port);
}

std::string write_names(const Names& names) {
  json::object root;
  root["device_label"] = names.device_label;
  json::object peers;
  for (const auto& [device, label] : names.peer_labels) peers[device] = label;
  root["peer_labels"] = std::move(peers);
  json::object projects;
  for (const auto& [key, project] : names.projects) {
    json::object entry;
    entry["id"] = project.id;
    entry["label"] = project.label;
    json::array services;
    for (const auto& service : project.services) {
      json::object item;
      item["id"] = service.id;
      item["fingerprint"] = service.fingerprint;
      item["label"] = service.label;
      services.push_back(std::move(item));
    }
    entry["services"] = std::move(services);
    projects[key] = std::move(entry);
  }
  root["projects"] = std::move(projects);
  return util::json_pretty(root);
}

std::string to_string(const NamesError& error) {
  switch (error.kind) {
    case NamesKind::Syntax:
      return error.syntax.message;
    case NamesKind::Missing:
      return "missing field `" + error.key + "`";
    case NamesKind::Length:
      return "invalid length";
    case NamesKind::NotRecord:
      return "expected an object";
    case NamesKind::NotText:
      return "invalid type: expected a string";
    case NamesKind::NotSequence:
      return "invalid type: expected a sequence";
    case NamesKind::NotMap:
      return "invalid type: expected a map";
  }
  return error.syntax.message;
}

std::expected<Names, NamesError> read_names(std::string_view text) {
  auto parsed = util::json_parse(text);
  if (!parsed) return std::unexpected(NamesError{NamesKind::Syntax, {}, std::move(parsed.error())});
  Names names;
  const json::value* device_label = nullptr;
  const json::value* peer_labels = nullptr;
  const json::value* projects = nullptr;
  if (const auto* object = parsed->if_object()) {
    device_label = object->if_contains("device_label");
    peer_labels = object->if_contains("peer_labels");
    projects = object->if_contains("projects");
    if (!device_label) return names_fault(NamesKind::Missing, "device_label");
    if (!projects) return names_fault(NamesKind::Missing, "projects");
  } else if (const auto* array = parsed->if_array()) {
    if (array->size() < 3) return names_fault(NamesKind::Length);
    device_label = &(*array)[0];
    peer_labels = &(*array)[1];
    projects = &(*array)[2];
  } else {
    return names_fault(NamesKind::NotRecord);
  }
  auto label = string_of(device_label);
  if (!label) return std::unexpected(label.error());
  names.device_label = std::move(*label);
  if (peer_labels) {
    const auto* peers = peer_labels->if_object();
    if (!peers) return names_fault(NamesKind::NotMap);
    for (const auto& member : *peers) {
      if (!member.value().is_string()) return names_fault(NamesKind::NotText);
      names.peer_labels[std::string(member.key())] = std::string(member.value().get_string());
    }
  }
  const auto* project_map = projects->if_object();
  if (!project_map) return names_fault(NamesKind::NotMap);
  for (const auto& member : *project_map) {
    auto project = read_project(member.value());
    if (!project) return std::unexpected(project.error());
    names.projects[std::string(member.key())] = std::move(*project);
  }
  return names;
}

std::string slug(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < kSlugLength;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && std::isalnum(c)) {
      out.push_back(util::ascii_lower(static_cast<char>(c)));
      ++i;
      continue;
    }
    // One hyphen for the whole character, however many bytes it has.
    std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (!out.empty() && out.back() != '-') out.push_back('-');
    i += length;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  return out.empty() ? "project" : out;
}

std::string unique_label(std::string_view base, const std::unordered_set<std::string>& used) {
  std::string cut(base.substr(0, kBaseBytes));
  while (!cut.empty() && cut.back() == '-') cut.pop_back();
  if (!used.contains(cut)) return cut;
  std::string stem = cut.substr(0, kSuffixBase);
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = stem + "-" + std::to_string(n);
    if (!used.contains(candidate)) return candidate;
  }
}

Framework detect_framework(const std::vector<std::string>& args) {
  struct Row {
    std::string_view needle;
    std::string_view name;
    int priority;
  };
  static constexpr Row kRows[] = {{"vite", "Vite", 100},
                                  {"next", "Next.js", 100},
                                  {"astro", "Astro", 100},
                                  {"miniflare", "Miniflare", 80}};
  std::vector<std::string> words;
  words.reserve(args.size());
  for (const auto& arg : args) words.push_back(util::utf8_lossy(arg));
  for (const auto& row : kRows) {
    std::string between = "/" + std::string(row.needle) + "/";
    std::string server = std::string(row.needle) + "-server";
    for (const auto& word : words) {
      if (stem_of(last_part(word)) == row.needle || word.find(between) != std::string::npos ||
          word.starts_with(server))
        return {std::string(row.name), row.priority};
    }
  }
  if (!words.empty()) {
    auto command = last_part(words.front());
    if (command == "node" || command == "bun" || command == "deno") return {"Node HTTP server", 50};
  }
  return {"HTTP server", 40};
}

std::string display_name(const Framework& framework, const std::vector<std::string>& args,
                         const fs::path& cwd) {
  if (framework.name != "Node HTTP server" && framework.name != "HTTP server")
    return framework.name;
  std::vector<std::string> components;
  for (const auto& arg : args) components.push_back(std::string(last_part(arg)));
  components.push_back(cwd.filename().string());
  for (const auto& component : components) {
    std::string word =
        util::is_valid_utf8(component) ? util::ascii_lower(stem_of(component)) : std::string();
    if (word == "api-server" || word == "api") return "API";
    if (word == "documentation" || word == "docs") return "Docs";
  }
  return framework.name;
}

std::string fingerprint(const fs::path& cwd, const std::vector<std::string>& args,
                        std::uint16_t port) {
  std::vector<std::string> words;
  for (const auto& arg : args) {
    std::string word = util::utf8_lossy(arg);
    std::uint64_t value = 0;
    if (is_decimal(word, &value) && value == port) continue;
    words.push_back(std::move(word));
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--port" || word == "-p" || word == "--inspect-port") {
      ++i;
      continue;
    }
    if (word.starts_with("--port=") || word.starts_with("PORT=") ||
        word.starts_with("--inspect-port="))
      continue;
    kept.push_back(word);
  }
  if (std::find(kept.begin(), kept.end(), "http.server") != kept.end()) {
    std::erase_if(kept, [](const std::string& word) {
      std::uint64_t value = 0;
      return is_decimal(word, &value) && value <= 65535;
    });
  }
  std::string text = util::utf8_lossy(cwd.native());
  text.push_back('\0');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) text.push_back('\0');
    text += kept[i];
  }
  return sha256_hex(text);
}

bool service_order(const DiscoveredServer& a, const DiscoveredServer& b) {
  std::vector<std::string> ca, cb;
  for (const auto& part : a.project_root) ca.push_back(part.native());
  for (const auto& part : b.project_root) cb.push_back(part.native());
  if (ca != cb) return ca < cb;
  int pa = detect_framework(a.args).priority;
  int pb = detect_framework(b.args).priority;
  if (pa != pb) return pa > pb;
  if (a.rovedizi_owned != b.rovedizi_owned) return a.rovedizi_owned;
  if (a.started_at != b.started_at) return a.started_at < b.started_at;
  if (a.pid != b.pid) return a.pid < b.pid;
  return a.address < b.address;
}

std::string last_component(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return util::utf8_lossy(name.native());
}

}  // namespace rovedizi::preview
