#pragma once

// Preview names: the records discovery hands over, the names state kept in `previews.json`, and
// the pure rules that turn a discovered server into stable labels (normalizing, making unique,
// the server kind, the fingerprint that recognises a restarted server, the order of a pass).
//
// Pure and thread-safe; no Asio here.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/json_read.h"

namespace rovedizi::preview {

// A TCP socket address: IPv4 (4 bytes) or IPv6 (16 bytes, flow information and scope 0).
struct SocketAddress {
  bool ipv6 = false;
  std::array<unsigned char, 16> bytes{};
  std::uint16_t port = 0;

  static SocketAddress v4(std::array<unsigned char, 4> octets, std::uint16_t port);
  static SocketAddress v6_loopback(std::uint16_t port);
  // "127.0.0.1:5173" or "[::1]:5173"; none for anything else.
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string text() const;
  // IPv4 before IPv6, then by address, then by port.
  auto operator<=>(const SocketAddress&) const = default;
};

// One listening socket of one development-server process.
struct DiscoveredServer {
  std::filesystem::path project_root;
  std::filesystem::path cwd;
  std::vector<std::string> args;
  SocketAddress address;
  std::uint64_t started_at = 0;
  std::uint32_t pid = 0;
  bool rovedizi_owned = false;
  bool operator==(const DiscoveredServer&) const = default;
};

struct ServiceName {
  std::string id;
  std::string fingerprint;
  std::string label;
};

struct ProjectName {
  std::string id;
  std::string label;
  std::vector<ServiceName> services;
};

// The names state: this device's label, the labels chosen for other devices, and every project
// and service name ever given. Only grows.
struct Names {
  std::string device_label;
  std::map<std::string, std::string> peer_labels;
  std::map<std::string, ProjectName> projects;
};

// What is wrong with a names file.
struct NamesError {
  enum class Kind {
    Syntax,       // the JSON reader's own text
    Missing,      // "missing field `<key>`"
    Length,       // "invalid length": a positional form with too few values
    NotRecord,    // "expected an object"
    NotText,      // "invalid type: expected a string"
    NotSequence,  // "invalid type: expected a sequence"
    NotMap,       // "invalid type: expected a map"
  };
  Kind kind = Kind::Syntax;
  std::string key = {};             // Missing
  util::JsonReadError syntax = {};  // Syntax
};
std::string to_string(const NamesError& error);

// previews.json's text: two-space indent, keys in order, no final newline.
std::string write_names(const Names& names);
// The object or the positional array form.
std::expected<Names, NamesError> read_names(std::string_view text);

// Lower-case letters and digits, one hyphen for any run of other characters, at most 48
// characters, no hyphen at either end; "project" when nothing is left.
std::string slug(std::string_view text);

// `base` cut to 58 bytes (trailing hyphens dropped) when free, else its first 48 bytes with -2,
// -3, ...; the set is not changed.
std::string unique_label(std::string_view base, const std::unordered_set<std::string>& used);

struct Framework {
  std::string name;
  int priority = 0;
};
Framework detect_framework(const std::vector<std::string>& args);

// The kind's name as shown: "API" or "Docs" for a plain server whose words or folder say so.
std::string display_name(const Framework& framework, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd);

// SHA-256 of the folder and the words without the port ones, as 64 lower-case hex digits.
std::string fingerprint(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                        std::uint16_t port);

// The order of a pass: project root by components, kind priority (higher first), owned first,
// earlier start, lower pid, address.
bool service_order(const DiscoveredServer& a, const DiscoveredServer& b);

// The last component of a path as text (invalid UTF-8 replaced); empty when there is none.
std::string last_component(const std::filesystem::path& path);

}  // namespace rovedizi::preview
