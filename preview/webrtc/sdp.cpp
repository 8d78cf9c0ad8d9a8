/*
 * Turns a DataSection into SDP text and SDP text back into a DataSection, for the one kind of
 * media section a data channel connection needs. read_sdp cuts the text into lines, tracks which
 * section each line belongs to, and collects attributes into two Shared records, one per level,
 * which are merged at the end with the section's own value ahead of the session's. Malformed input
 * comes back as an Error value. The line and word helpers return views into the caller's text,
 * which must outlive them.
 */
#include "preview/webrtc/sdp.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "util/ascii.h"

namespace rovedizi::preview::webrtc {
namespace {

using util::ascii_lower;

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  return line;
}

// Accepts both CRLF and LF. A final line without a line end is kept, and a final line end adds no
// empty line: v=0 followed by CRLF gives exactly one entry.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    lines.push_back(trim_line_end(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A run of spaces counts as one separator, so no word is ever empty.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ') ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The whole text must be a number that fits T. For a 16-bit type, 5000 is accepted, while 5000x,
// 70000, -1 and the empty text give nullopt.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The attributes that may sit at session level or in the section.
struct Shared {
  // An unset optional means the attribute was absent, which is what lets the session's value stand
  // in for the section's.
  std::optional<std::string> ufrag, pwd, fingerprint_algorithm, fingerprint;
  std::optional<DtlsSetup> setup;
};

// Reads one "a=" attribute into `shared`; false for a malformed value of one we need.
bool read_shared(std::string_view name, std::string_view value, Shared& shared) {
  if (name == "ice-ufrag") {
    shared.ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    shared.pwd = std::string(value);
  } else if (name == "fingerprint") {
    auto words = words_of(value);
    if (words.size() != 2) return false;
    // Several fingerprints may be listed; the sha-256 one wins.
    std::string algorithm = ascii_lower(words[0]);
    // The first fingerprint is kept whatever its algorithm, and only a sha-256 one replaces it.
    // With sha-1, sha-256 and sha-512 in that order the sha-256 one remains; sha-1 alone also
    // stays, and read_sdp then reports UnsupportedFingerprint.
    if (!shared.fingerprint_algorithm || algorithm == "sha-256") {
      shared.fingerprint_algorithm = algorithm;
      shared.fingerprint = std::string(words[1]);
    }
  } else if (name == "setup") {
    if (value == "actpass") {
      shared.setup = DtlsSetup::ActPass;
    } else if (value == "active") {
      shared.setup = DtlsSetup::Active;
    } else if (value == "passive") {
      shared.setup = DtlsSetup::Passive;
    } else {
      return false;
    }
  }
  return true;
}

// Data channels use component 1 only. Candidates that do not match, such as TCP ones, are left out
// without failing the description.
bool is_udp_candidate(std::string_view candidate) {
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
  auto words = words_of(candidate);
  return words.size() >= 8 && words[1] == "1" && ascii_lower(words[2]) == "udp";
}

}  // namespace

std::string fingerprint_text(std::string_view digest) {
  std::string text;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) text += ':';
    // The cast keeps bytes from 0x80 up from being formatted as negative numbers where char is
    // signed.
    text += fmt::format("{:02X}", static_cast<unsigned char>(digest[i]));
  }
  return text;
}

// The inverse of fingerprint_text, in either letter case. The text 0A:FF gives two bytes; 0AFF,
// A:FF and 0A: each give an empty string, which the caller's length check turns into an error.
std::string fingerprint_bytes(std::string_view text) {
  std::string bytes;
  std::size_t at = 0;
  while (at < text.size()) {
    if (at + 2 > text.size()) return {};
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
    if (ec != std::errc{} || end != text.data() + at + 2) return {};
    bytes += static_cast<char>(value);
    at += 2;
    if (at < text.size()) {
      if (text[at] != ':') return {};
      ++at;
      if (at == text.size()) return {};
    }
  }
  return bytes;
}

std::string write_sdp(const DataSection& section, std::string_view session_id) {
  std::string setup = section.setup == DtlsSetup::ActPass  ? "actpass"
                      : section.setup == DtlsSetup::Active ? "active"
                                                           : "passive";
  std::string sdp = fmt::format(
      "v=0\r\n"
      "o=- {} 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE {}\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=mid:{}\r\n"
      "a=ice-ufrag:{}\r\n"
      "a=ice-pwd:{}\r\n"
      "a=fingerprint:sha-256 {}\r\n"
      "a=setup:{}\r\n"
      "a=sctp-port:{}\r\n"
      "a=max-message-size:{}\r\n",
      session_id, section.mid, section.mid, section.ice_ufrag, section.ice_pwd,
      fingerprint_text(section.fingerprint), setup, section.sctp_port, section.max_message_size);
  for (const std::string& candidate : section.candidates) {
    sdp += fmt::format("a={}\r\n", candidate);
  }
  // A description written before any candidate was gathered must not announce that the list is
  // complete.
  if (!section.candidates.empty()) sdp += "a=end-of-candidates\r\n";
  return sdp;
}

std::expected<DataSection, Error> read_sdp(std::string_view sdp) {
  auto lines = lines_of(sdp);
  if (lines.empty() || lines.front() != "v=0") return std::unexpected(Error::InvalidSdp);

  Shared session;
  Shared media;
  DataSection section;
  enum class Where { Session, Ours, Other, Done } where = Where::Session;
  bool found = false;
  bool max_message_size_seen = false;
  for (std::string_view line : lines) {
    if (line.size() < 2 || line[1] != '=') continue;
    char kind = line[0];
    std::string_view value = line.substr(2);
    if (kind == 'm') {
      // Only the first matching section is read. The m= line after it moves to Done, and
      // everything from there on is skipped.
      if (where == Where::Ours) {
        where = Where::Done;
        continue;
      }
      if (where == Where::Done) continue;
      // m=application <port> UDP/DTLS/SCTP webrtc-datachannel (also DTLS/SCTP and TCP/...);
      // a rejected section has port 0.
      auto words = words_of(value);
      bool ours = words.size() >= 4 && words[0] == "application" && words[1] != "0" &&
                  words[2].find("DTLS/SCTP") != std::string_view::npos &&
                  words[3] == "webrtc-datachannel";
      where = ours ? Where::Ours : Where::Other;
      found = found || ours;
      continue;
    }
    if (kind != 'a' || where == Where::Other || where == Where::Done) continue;
    auto colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view attribute =
        colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    Shared& target = where == Where::Session ? session : media;
    if (!read_shared(name, attribute, target)) return std::unexpected(Error::InvalidSdp);
    if (where != Where::Ours) continue;
    if (name == "mid") {
      section.mid = std::string(attribute);
    } else if (name == "sctp-port") {
      auto port = number<std::uint16_t>(attribute);
      if (!port || *port == 0) return std::unexpected(Error::InvalidSdp);
      section.sctp_port = *port;
    } else if (name == "max-message-size") {
      auto size = number<std::uint32_t>(attribute);
      if (!size) return std::unexpected(Error::InvalidSdp);
      // 0 means "no limit" on the wire; ours is then the bound.
      section.max_message_size = *size == 0 ? kMaxMessageSize : *size;
      max_message_size_seen = true;
    } else if (name == "candidate") {
      // The full value is stored, with its candidate: prefix, because write_sdp puts only a= in
      // front of it.
      if (is_udp_candidate(value)) section.candidates.emplace_back(value);
    }
  }
  if (!found) return std::unexpected(Error::NoDataSection);
  if (!max_message_size_seen) section.max_message_size = kDefaultRemoteMaxMessageSize;

  // Chosen field by field, so a section may give its own setup and still inherit the ICE
  // credentials.
  auto pick = [](const auto& own, const auto& fallback) { return own ? own : fallback; };
  auto ufrag = pick(media.ufrag, session.ufrag);
  auto pwd = pick(media.pwd, session.pwd);
  if (!ufrag || !pwd || ufrag->empty() || pwd->empty()) {
    return std::unexpected(Error::MissingIceCredentials);
  }
  section.ice_ufrag = *ufrag;
  section.ice_pwd = *pwd;
  // The algorithm is taken from the same level as the fingerprint it describes. A section's sha-1
  // fingerprint therefore hides a sha-256 one at session level and ends in UnsupportedFingerprint.
  auto algorithm = media.fingerprint ? media.fingerprint_algorithm : session.fingerprint_algorithm;
  auto fingerprint = pick(media.fingerprint, session.fingerprint);
  if (!fingerprint) return std::unexpected(Error::MissingFingerprint);
  if (algorithm != "sha-256") return std::unexpected(Error::UnsupportedFingerprint);
  section.fingerprint = fingerprint_bytes(*fingerprint);
  // A SHA-256 digest has 32 bytes; this also catches the empty result for malformed text.
  if (section.fingerprint.size() != 32) return std::unexpected(Error::InvalidSdp);
  auto setup = pick(media.setup, session.setup);
  section.setup = setup.value_or(DtlsSetup::ActPass);
  return section;
}

}  // namespace rovedizi::preview::webrtc
