/*
 * Writes pairing offers as links or typed codes, reads them back, and hashes either one into the
 * handshake key. The link writer escapes bytes that would clash with the link's separators, so the
 * reader can split first and decode afterwards. read_link stops at the first problem, and its
 * fixed order of checks decides which reason a faulty link reports. Read failures of both forms go
 * through refused(), except an oversized link, which gets its own LinkError.
 */
#include "remote/link/offer.h"

#include <charconv>

#include "util/ascii.h"
#include "util/base64.h"
#include "util/percent_encode.h"
#include "util/utf8.h"

namespace rovedizi::remote_link {
namespace offer {

// The colon stays plain so that host:port remains legible, while a comma becomes %2C and cannot be
// taken for the separator of the address list.
std::string percent_encode(std::string_view text) {
  return util::percent_encode_keeping(text, ":");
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
    // Symbol 0 takes bits 59 to 55 and symbol 11 bits 4 to 0, so 33 is written as 0000-0000-0011.
    // Bits above 59 are dropped.
    out += kCodeAlphabet[(code >> (55 - 5 * i)) & 31];
  }
  return out;
}

std::string to_string(const PairingReadError& error) {
  using Kind = PairingReadError::Kind;
  switch (error.kind) {
    case Kind::NotPairLink:
      return "not a rovedizi://pair link";
    case Kind::KeyTwice:
      return "`" + error.key + "` given twice";
    case Kind::KeyMissing:
      return "missing `" + error.key + "`";
    case Kind::BadVersion:
      return "bad version";
    case Kind::UnsupportedVersion:
      return "unsupported version " + std::to_string(error.version);
    case Kind::BadPercentEscape:
      return "bad percent escape";
    case Kind::NotUtf8:
      return "not UTF-8";
    case Kind::BadDeviceId:
      return "bad device id";
    case Kind::BadHostName:
      return "bad host name";
    case Kind::BadHostKey:
      return "bad host key";
    case Kind::BadSecret:
      return "bad secret";
    case Kind::BadAddress:
      return "bad address";
    case Kind::TooManyAddresses:
      return "too many addresses";
    case Kind::BadExpiry:
      return "bad expiry";
    case Kind::CodeSymbol:
      return "the code has a character that isn't in it";
    case Kind::CodeLength:
      return "the code has 12 characters";
  }
  return "not a rovedizi://pair link";
}

namespace {

using Kind = PairingReadError::Kind;

std::unexpected<LinkError> refused(PairingReadError reason) {
  return std::unexpected(LinkError::bad_offer(util::KeptError(std::move(reason))));
}
std::unexpected<LinkError> refused(Kind kind) {
  return refused(PairingReadError{kind, {}, 0});
}

std::expected<std::string, Kind> percent_decode(std::string_view text) {
  auto out = util::form_decode(text);
  if (!out) return std::unexpected(Kind::BadPercentEscape);
  // Checked after decoding, since escapes can spell bytes that are not text: %FF decodes but is
  // refused here.
  if (!util::is_valid_utf8(*out)) return std::unexpected(Kind::NotUtf8);
  return *std::move(out);
}

// A decimal number with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit and reports overflow through ec, so 12x, -1 and 2^64
  // are all refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool valid_address(std::string_view address) {
  // The last colon splits off the port, so [fe80::1]:28655 gives host [fe80::1] and port 28655.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto port = parse_u64(address.substr(colon + 1));
  if (!port || *port > 65535) return false;
  const auto host = address.substr(0, colon);
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const bool ok = util::is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '[' ||
                    c == ']' || c == '%' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<Key32> decode_key(std::string_view text) {
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  if (text.size() != 43) return std::nullopt;
  auto raw = util::base64url_decode(text);
  if (!raw) return std::nullopt;
  return key_from(*raw);
}

}  // namespace

std::expected<LinkFields, LinkError> read_link(std::string_view text) {
  text = util::trim(text);
  // Measured after trimming and before the prefix check, so 2049 letters are reported as too
  // large, not as a foreign link.
  if (text.size() > kMaxLinkBytes) return std::unexpected(LinkError::too_large(kMaxLinkBytes));
  constexpr std::string_view kPrefix = "rovedizi://pair?";
  if (!text.starts_with(kPrefix)) return refused(Kind::NotPairLink);
  text.remove_prefix(kPrefix.size());
  constexpr std::string_view kKeys[] = {"v", "d", "n", "k", "s", "a", "e"};
  // Views into the caller's text. An unset entry means the key was absent, which differs from a
  // key with an empty value.
  std::optional<std::string_view> values[7];
  while (true) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Unknown keys match nothing and are ignored. A known key may come once, even if the second
    // value is the same.
    for (std::size_t i = 0; i < 7; ++i) {
      if (key != kKeys[i]) continue;
      if (values[i]) return refused(PairingReadError{Kind::KeyTwice, std::string(key), 0});
      values[i] = value;
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  // Missing keys are reported in the order of kKeys and ahead of the version, so a v=2 link
  // without e reads as missing e.
  for (std::size_t i = 0; i < 7; ++i) {
    if (!values[i]) return refused(PairingReadError{Kind::KeyMissing, std::string(kKeys[i]), 0});
  }
  const auto version = parse_u64(*values[0]);
  if (!version) return refused(Kind::BadVersion);
  if (*version != 1) return refused(PairingReadError{Kind::UnsupportedVersion, {}, *version});
  LinkFields out;
  auto device = percent_decode(*values[1]);
  if (!device) return refused(device.error());
  if (device->empty() || device->size() > 128) return refused(Kind::BadDeviceId);
  out.device_id = std::move(*device);
  auto name = percent_decode(*values[2]);
  if (!name) return refused(name.error());
  auto cleaned = sanitize_name(*name, 128);
  if (!cleaned) return refused(Kind::BadHostName);
  out.host_name = std::move(*cleaned);
  auto key = decode_key(*values[3]);
  if (!key) return refused(Kind::BadHostKey);
  out.host_key = *key;
  auto secret = decode_key(*values[4]);
  if (!secret) return refused(Kind::BadSecret);
  out.secret = *secret;
  std::string_view list = *values[5];
  while (!list.empty()) {
    // Split on plain commas before decoding. Empty elements are skipped, so ",," is an empty list.
    const auto comma = list.find(',');
    const std::string_view element = list.substr(0, comma);
    if (!element.empty()) {
      auto address = percent_decode(element);
      if (!address) return refused(address.error());
      if (!valid_address(*address)) return refused(Kind::BadAddress);
      out.addresses.push_back(std::move(*address));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Counted after the loop, so a bad address is reported even when there are also too many.
  if (out.addresses.size() > kMaxLinkAddresses) return refused(Kind::TooManyAddresses);
  const auto expiry = parse_u64(*values[6]);
  if (!expiry) return refused(Kind::BadExpiry);
  out.expires_at = *expiry;
  return out;
}

std::expected<std::uint64_t, LinkError> read_code(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t symbols = 0;
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    c = util::ascii_upper(c);
    // I, L and O are not in the alphabet, so mapping them hides no symbol. U is not there either
    // and is refused.
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    const auto index = kCodeAlphabet.find(c);
    if (index == std::string_view::npos) return refused(Kind::CodeSymbol);
    // Every character is checked before the count; past 12 symbols the value no longer matters.
    ++symbols;
    // Undoes write_code one symbol at a time: a code ending in 11 after ten zeros gives 1 * 32 + 1
    // = 33.
    value = value * 32 + index;
  }
  if (symbols != 12) return refused(Kind::CodeLength);
  return value;
}

}  // namespace offer

namespace pairing {

Key32 psk_for_link(const Key32& secret) {
  // The explicit length is needed, as a string_view made from "\0" alone would be empty. The words
  // qr and code keep the hash inputs of the two forms apart.
  return noise::hash_parts({kPairingLabel, "qr", std::string_view("\0", 1), as_view(secret)});
}

Key32 psk_for_code(std::uint64_t code) {
  char be[8];
  // Highest byte first whatever the machine's own order, so both ends hash the same bytes: 33
  // becomes seven zero bytes and 0x21.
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
