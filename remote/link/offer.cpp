#include "remote/link/offer.h"

#include "util/base64.h"

namespace rovedizi::remote_link {
namespace offer {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == ':';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string write_link(const LinkFields& f) {
  std::string out = "rovedizi://pair?v=1&d=" + percent_encode(f.device_id) +
                    "&n=" + percent_encode(f.host_name) +
                    "&k=" + util::base64url_encode(as_view(f.host_key)) +
                    "&s=" + util::base64url_encode(as_view(f.secret)) + "&a=";
  for (std::size_t i = 0; i < f.addresses.size(); ++i) {
    if (i > 0) out += ',';
    out += percent_encode(f.addresses[i]);
  }
  out += "&e=" + std::to_string(f.expires_at);
  return out;
}

std::string write_code(std::uint64_t code) {
  std::string out;
  for (int i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) out += '-';
    out += kCodeAlphabet[(code >> (55 - 5 * i)) & 31];
  }
  return out;
}

}  // namespace offer

namespace pairing {

Key32 psk_for_link(const Key32& secret) {
  return noise::hash_parts({kPairingLabel, "qr", std::string_view("\0", 1), as_view(secret)});
}

Key32 psk_for_code(std::uint64_t code) {
  char be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<char>(code >> (56 - 8 * i));
  return noise::hash_parts(
      {kPairingLabel, "code", std::string_view("\0", 1), std::string_view(be, 8)});
}

RemoteScopeSet default_scopes(std::string_view platform) {
  RemoteScopeSet set;
  set.insert(RemoteScope::observe);
  set.insert(RemoteScope::drive);
  set.insert(RemoteScope::review);
  if (platform != "ios" && platform != "ipados" && platform != "android") {
    set.insert(RemoteScope::workspace);
  }
  return set;
}

}  // namespace pairing
}  // namespace rovedizi::remote_link
