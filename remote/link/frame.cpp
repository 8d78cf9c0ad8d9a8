/*
 * Converts between link values and what is sent: the JSON prelude, the encrypted fragments of a
 * message and the small control messages. Sending splits a message by index and seals each piece
 * into a buffer the transport owns; receiving decrypts each piece onto the transport's reassembly
 * buffer until a header marks the last one. Both directions count wire bytes and rekey at a
 * threshold, so fragments must be opened in the order they were sealed. Prelude parsing reports a
 * typed error, while control parsing simply yields nothing for an ordinary message.
 */
#include "remote/link/frame.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstring>

#include "util/json_read.h"

namespace rovedizi::remote_link {
namespace json = boost::json;

// write_prelude sends these words and read_via accepts exactly them, so the two must change
// together.
std::string_view via_word(PairVia via) {
  return via == PairVia::qr ? "qr" : "code";
}

namespace frame {
namespace {

using PreludeKind = PreludeError::Kind;

std::unexpected<PreludeError> not_prelude(PreludeKind kind, std::string word = {}) {
  return std::unexpected(PreludeError{kind, std::move(word)});
}

std::expected<std::optional<PairVia>, PreludeError> read_via(const json::value& v) {
  // A null counts as no via, the same as leaving the field out.
  if (v.is_null()) return std::optional<PairVia>();
  if (v.is_string()) {
    if (v.as_string() == "qr") return std::optional<PairVia>(PairVia::qr);
    if (v.as_string() == "code") return std::optional<PairVia>(PairVia::code);
    return not_prelude(PreludeKind::ViaWord, std::string(v.as_string()));
  }
  return not_prelude(PreludeKind::ViaType);
}

std::expected<LinkMode, PreludeError> read_mode(const json::value& v) {
  if (v.is_string() && v.as_string() == "resume") return LinkMode::resume;
  if (v.is_string() && v.as_string() == "pair") return LinkMode::pair;
  if (v.is_string()) return not_prelude(PreludeKind::ModeWord, std::string(v.as_string()));
  return not_prelude(PreludeKind::ModeType);
}

std::expected<std::uint32_t, PreludeError> read_v(const json::value& v) {
  // Boost.JSON holds an integer as signed or unsigned, so both are tried. The range checks come
  // before the cast, which would otherwise turn 4294967296 into 0. A number held as a double is
  // refused.
  if (v.is_uint64() && v.as_uint64() <= 0xffffffffull)
    return static_cast<std::uint32_t>(v.as_uint64());
  if (v.is_int64() && v.as_int64() >= 0 && v.as_int64() <= 0xffffffffll) {
    return static_cast<std::uint32_t>(v.as_int64());
  }
  return not_prelude(PreludeKind::BadV);
}

}  // namespace

// Built by hand without escaping, since the values are a number and fixed words. A default Prelude
// gives {"v":1,"mode":"resume"}; via is left out when unset.
std::string write_prelude(const Prelude& p) {
  std::string out = "{\"v\":" + std::to_string(p.v) + ",\"mode\":\"";
  out += p.mode == LinkMode::resume ? "resume" : "pair";
  out += '"';
  if (p.via) {
    out += ",\"via\":\"";
    out += via_word(*p.via);
    out += '"';
  }
  out += '}';
  return out;
}

std::string to_string(const PreludeError& error) {
  switch (error.kind) {
    case PreludeKind::Syntax:
      return error.syntax.message;
    case PreludeKind::BadLength:
      return "invalid length";
    case PreludeKind::NotObject:
      return "expected a prelude object";
    case PreludeKind::UnknownField:
      return "unknown field `" + error.word + "`";
    case PreludeKind::Missing:
      return "missing field `" + error.word + "`";
    case PreludeKind::BadV:
      return "invalid value for v, expected a u32";
    case PreludeKind::ModeWord:
      return "unknown variant `" + error.word + "`, expected `resume` or `pair`";
    case PreludeKind::ModeType:
      return "invalid type for mode, expected a string";
    case PreludeKind::ViaWord:
      return "unknown variant `" + error.word + "`, expected `qr` or `code`";
    case PreludeKind::ViaType:
      return "invalid type for via, expected a string";
  }
  return {};
}

std::expected<Prelude, PreludeError> read_prelude(std::string_view text) {
  auto parsed = util::json_parse(text);
  if (!parsed)
    return std::unexpected(PreludeError{PreludeKind::Syntax, {}, std::move(parsed.error())});
  const json::value& value = *parsed;
  Prelude out;
  if (value.is_array()) {
    const auto& a = value.as_array();
    // The array form goes by position: v, mode, then an optional via, as in [1,"pair","qr"].
    if (a.size() < 2 || a.size() > 3) return not_prelude(PreludeKind::BadLength);
    auto v = read_v(a[0]);
    if (!v) return std::unexpected(std::move(v.error()));
    auto mode = read_mode(a[1]);
    if (!mode) return std::unexpected(std::move(mode.error()));
    out.v = *v;
    out.mode = *mode;
    if (a.size() == 3) {
      auto via = read_via(a[2]);
      if (!via) return std::unexpected(std::move(via.error()));
      out.via = *via;
    }
    return out;
  }
  if (!value.is_object()) return not_prelude(PreludeKind::NotObject);
  const auto& o = value.as_object();
  // The defaults in out are valid values, so only these flags reveal a missing v or mode.
  bool seen_v = false;
  bool seen_mode = false;
  for (const auto& [key, v] : o) {
    if (key == "v") {
      auto read = read_v(v);
      if (!read) return std::unexpected(std::move(read.error()));
      out.v = *read;
      seen_v = true;
    } else if (key == "mode") {
      auto read = read_mode(v);
      if (!read) return std::unexpected(std::move(read.error()));
      out.mode = *read;
      seen_mode = true;
    } else if (key == "via") {
      auto read = read_via(v);
      if (!read) return std::unexpected(std::move(read.error()));
      out.via = *read;
    } else {
      // Unknown fields and bad values fail inside the loop, so they are reported ahead of a
      // missing field.
      return not_prelude(PreludeKind::UnknownField, std::string(key));
    }
  }
  if (!seen_v) return not_prelude(PreludeKind::Missing, "v");
  if (!seen_mode) return not_prelude(PreludeKind::Missing, "mode");
  return out;
}

std::size_t fragment_count(std::string_view message) {
  // Rounds up: 65,518 bytes need one fragment and 65,519 need two. An empty message still needs
  // one, because the receiver completes a message only on a final header.
  return message.empty() ? 1 : (message.size() + kMaxFragmentData - 1) / kMaxFragmentData;
}

std::expected<std::string_view, LinkError> seal_fragment(noise::LinkTransport& t,
                                                         std::string_view message,
                                                         std::size_t index) {
  const std::size_t n = fragment_count(message);
  // index must be below n, since substr throws when the start lies past the end. A message of
  // 70,000 bytes gives 65,518 bytes at index 0 and 4,482 at index 1.
  const std::string_view data = message.substr(index * kMaxFragmentData, kMaxFragmentData);
  // One header byte, the data and a 16-byte tag; a full fragment is 1 + 65,518 + 16 = 65,535.
  const std::size_t size = 1 + data.size() + 16;
  // The header and the data are sealed from where they lie straight into the link's one
  // fragment buffer; every byte of it is written, so it grows without being filled.
  if (t.sealing.size() < size) {
    // Takes the largest wire size at once, so later, longer fragments find enough room.
    t.sealing.resize_and_overwrite(kMaxWireMessage, [](char*, std::size_t m) { return m; });
  }
  // 1 marks the last fragment and 0 says more follow. The header is encrypted along with the data.
  const char header = index + 1 == n ? '\x01' : '\x00';
  auto sealed = t.send.encrypt_split(header, data, t.sealing.data());
  if (!sealed) return std::unexpected(sealed.error());
  // Counts the whole wire size, as open_fragment does. The fragment that reaches the threshold
  // still uses the old key and the next one the new key, so both ends switch at the same fragment
  // when their thresholds agree.
  t.sent_bytes += size;
  if (t.sent_bytes >= t.rekey_threshold) {
    t.send.rekey();
    t.sent_bytes = 0;
  }
  return std::string_view(t.sealing.data(), size);
}

std::expected<std::vector<std::string>, LinkError> seal_message(noise::LinkTransport& t,
                                                                std::string_view message) {
  const std::size_t n = fragment_count(message);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto fragment = seal_fragment(t, message, i);
    if (!fragment) return std::unexpected(fragment.error());
    // The copy is needed because the next seal_fragment call overwrites the buffer this view
    // points into.
    out.emplace_back(*fragment);
  }
  return out;
}

std::expected<std::optional<std::string>, LinkError> open_fragment(noise::LinkTransport& t,
                                                                   std::string_view wire) {
  if (wire.size() > kMaxWireMessage) return std::unexpected(LinkError::too_large(kMaxWireMessage));
  // The smallest valid fragment is 17 bytes, a header and a tag with no data. This check also
  // keeps the subtraction below from wrapping around.
  if (wire.size() <= 16) return std::unexpected(LinkError::frame("message shorter than its tag"));
  const std::size_t data = wire.size() - 17;
  // The data is decrypted straight onto the end of the reassembly buffer; a failure takes it
  // back off.
  const std::size_t kept = t.reassembly.size();
  if (t.reassembly.capacity() < kept + data) {
    // A short first fragment is most likely a whole message and gets just its own room. A
    // message that fills its first fragment has more coming: it gets room for the largest
    // message at once, which is only address space until written, so it is never moved and
    // copied again while it grows.
    const bool alone = kept == 0 && wire.size() < kMaxWireMessage;
    // A first fragment of 1,017 wire bytes reserves 1,000. A full first fragment, or a later one
    // that outgrows the capacity, reserves up to the limit. The max covers a total above that
    // limit, which is refused only after decryption.
    t.reassembly.reserve(alone ? data : std::max(kept + data, t.reassembly_limit));
  }
  char header = 0;
  // Grown without filling: the decryption writes every byte of the new room.
  t.reassembly.resize_and_overwrite(kept + data, [](char*, std::size_t n) { return n; });
  // Writing at offset kept leaves the data of earlier fragments untouched.
  auto opened = t.receive.decrypt_split(wire, &header, t.reassembly.data() + kept);
  if (!opened) {
    t.reassembly.resize(kept);
    return std::unexpected(opened.error());
  }
  // Counted before the limit and header checks: the sender has counted this fragment too, so
  // refusing it must not put the two rekey points out of step.
  t.received_bytes += wire.size();
  if (t.received_bytes >= t.rekey_threshold) {
    t.receive.rekey();
    t.received_bytes = 0;
  }
  // A message of exactly the limit passes. Only this fragment's data is taken back off.
  if (kept + data > t.reassembly_limit) {
    t.reassembly.resize(kept);
    return std::unexpected(LinkError::too_large(t.reassembly_limit));
  }
  // char may be signed, and a header of 0x80 or more would then be negative and slip past the
  // comparison with 1.
  const auto h = static_cast<unsigned char>(header);
  if (h > 1) {
    t.reassembly.resize(kept);
    return std::unexpected(LinkError::frame("unknown fragment header"));
  }
  // The empty optional means more to come; the data so far waits in the reassembly buffer.
  if (h == 0) return std::optional<std::string>();
  std::string whole = std::move(t.reassembly);
  // A moved-from string has unspecified contents, so it is replaced to make the next message start
  // at length zero.
  t.reassembly = std::string();
  // A message much smaller than the room taken for it gives the rest back before it leaves.
  if (whole.capacity() > 2 * whole.size() + kMaxWireMessage) whole.shrink_to_fit();
  return std::optional<std::string>(std::move(whole));
}

}  // namespace frame

namespace link {

std::string encode_control(ControlKind kind) {
  return kind == ControlKind::echo ? R"({"remote":"echo"})" : R"({"remote":"revoked"})";
}

std::optional<ControlKind> read_control(std::string_view message) {
  // Spares ordinary messages a JSON parse. The two encoded controls take 17 and 20 bytes, so both
  // fit.
  if (message.size() > 32) return std::nullopt;
  auto parsed = util::json_parse(message);
  if (!parsed) return std::nullopt;
  const json::value& value = *parsed;
  const json::value* word = nullptr;
  if (value.is_object()) {
    const auto& o = value.as_object();
    // A second field makes it an ordinary message, even when "remote" is present.
    if (o.size() != 1 || !o.contains("remote")) {
      return std::nullopt;
    }
    word = &o.at("remote");
  } else if (value.is_array() && value.as_array().size() == 1) {
    // The one-element array form, such as ["echo"], is accepted as well.
    word = &value.as_array()[0];
  } else {
    return std::nullopt;
  }
  if (!word->is_string()) return std::nullopt;
  if (word->as_string() == "echo") return ControlKind::echo;
  if (word->as_string() == "revoked") return ControlKind::revoked;
  return std::nullopt;
}

}  // namespace link
}  // namespace rovedizi::remote_link
