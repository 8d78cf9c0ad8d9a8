#include "engine/accounts/agent_accounts/stores/identity.h"

#include <array>

#include <boost/url/parse.hpp>

#include "engine/accounts/agent_accounts/stores/files.h"
#include "engine/accounts/agent_accounts/stores/provider_programs.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::agent_accounts::stores {

namespace {

constexpr std::array<std::string_view, 3> kDevin = {"codeium.com", "windsurf.com", "devin.ai"};
constexpr std::array<std::string_view, 1> kNous = {"nousresearch.com"};
constexpr std::array<std::string_view, 1> kXai = {"x.ai"};
constexpr std::array<std::string_view, 2> kCursor = {"cursor.com", "cursor.sh"};
constexpr std::string_view kGheDomain = "ghe.com";

bool ends_with_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::optional<ProviderFamily> provider_kind(proto::HarnessKind harness, std::string_view id) {
  const auto* program = provider_program(harness);
  if (!program) return std::nullopt;
  for (const auto& provider : program->providers)
    if (provider.id == id) return provider.family;
  return std::nullopt;
}

std::span<const std::string_view> devin_domains() {
  return kDevin;
}
std::span<const std::string_view> nous_domains() {
  return kNous;
}
std::span<const std::string_view> xai_domains() {
  return kXai;
}
std::span<const std::string_view> cursor_domains() {
  return kCursor;
}

std::optional<std::string> vet_endpoint(std::string_view url,
                                        std::optional<std::span<const std::string_view>> domains,
                                        bool allow_loopback) {
  std::string text(util::trim_ascii(url));
  if (text.find("://") == std::string::npos) {
    if (domains) return std::nullopt;
    while (!text.empty() && text.back() == '/') text.pop_back();
    text = "https://" + text;
  }
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return std::nullopt;
  if (!u.encoded_path().empty() && u.encoded_path() != "/") return std::nullopt;
  std::string scheme(u.scheme());
  std::string host(u.host());
  scheme = util::ascii_lower(scheme);
  if (allow_loopback && scheme == "http" && (host == "127.0.0.1" || host == "localhost"))
    return text;
  if (scheme != "https" || u.has_port()) return std::nullopt;
  if (u.host_type() != boost::urls::host_type::name) return std::nullopt;
  host = util::ascii_lower(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  if (domains) {
    for (auto domain : *domains)
      if (ends_with_domain(host, domain)) return text;
    return std::nullopt;
  }
  if (!ends_with_domain(host, kGheDomain) || host == kGheDomain) return std::nullopt;
  auto label = std::string_view(host).substr(0, host.size() - kGheDomain.size() - 1);
  if (label.empty() || label.find('.') != std::string_view::npos) return std::nullopt;
  return text;
}

std::optional<std::string> github_api_base(const boost::json::value& credentials,
                                           std::string_view default_base, bool allow_loopback) {
  auto enterprise = json_string_field(credentials, "enterpriseUrl");
  if (!enterprise) {
    std::string base(default_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  auto accepted = vet_endpoint(*enterprise, std::nullopt, allow_loopback);
  if (!accepted) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(*accepted);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() == "http") {
    std::string base = *accepted;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  std::string host = util::ascii_lower(parsed->host());
  while (!host.empty() && host.back() == '.') host.pop_back();
  return "https://api." + host;
}

}  // namespace rovedizi::agent_accounts::stores
