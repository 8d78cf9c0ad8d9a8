/*
 * Turns one app-server notification for a thread into at most one voice-link event, checking
 * types, sizes and formats on the way. `handle_item_event` filters by thread and then branches on
 * the method name; audio goes on to `output_audio`, which relies on the base64 check above it.
 * Anything unknown, malformed or oversized yields no event rather than an error. The only state
 * carried between calls is the caller's `sequence` counter, which only accepted audio advances.
 */
#include "harness/codex/realtime/events.h"

#include <array>

#include <boost/json/value.hpp>

#include "util/json_fields.h"

namespace rovedizi::harness::codex::realtime {

namespace json = boost::json;

namespace {

// A missing key and a value of another type both give null. The pointer refers into `o`, so the
// events copy the text out.
const json::string* text_at(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range, so both
// kinds are tried. Negative numbers and doubles give none, so 24000.0 is refused where 24000
// passes.
std::optional<std::uint64_t> whole_number(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

constexpr std::array<std::int8_t, 256> kDecode = [] {
  std::array<std::int8_t, 256> t{};
  // Zero is the valid value of 'A', so characters outside the alphabet need a marker of their own.
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// The decoded size of standard padded base64 (canonical: no stray bits), or none. Decodes only
// to check; the bytes are not kept.
std::optional<std::size_t> checked_base64_size(std::string_view text) {
  // Past this check the text has at least four characters, which keeps the look at the second-last
  // one in bounds.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - pad;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::uint32_t bad = 0;
  // A valid value is 0 to 63 and shifts to 0, while -1 widens to 0xffffffff and leaves 0x00ffffff,
  // so one bad character anywhere makes `bad` nonzero. An '=' inside the body is caught the same
  // way.
  for (std::size_t i = 0; i < body; ++i) bad |= static_cast<std::uint32_t>(kDecode[p[i]]) >> 8;
  if (bad != 0) return std::nullopt;
  // The last character before the padding must hold no bits beyond the data.
  if (pad == 1 && (kDecode[p[body - 1]] & 0x03) != 0) return std::nullopt;
  // Two characters carry 12 bits for one byte, leaving four that must be zero: "AQ==" passes (Q is
  // 16), "AB==" fails (B is 1).
  if (pad == 2 && (kDecode[p[body - 1]] & 0x0f) != 0) return std::nullopt;
  // For example, "AAA=" gives 4 / 4 * 3 - 1 = 2 bytes.
  return text.size() / 4 * 3 - pad;
}

std::optional<voice_link::RealtimeEvent> output_audio(const json::object& params,
                                                      std::uint64_t generation,
                                                      std::uint64_t& sequence) {
  const json::value* audio_value = params.if_contains("audio");
  const json::object* audio = audio_value ? audio_value->if_object() : nullptr;
  if (!audio) return std::nullopt;
  const json::string* data = text_at(*audio, "data");
  // Checked before decoding, so an oversized payload costs no scan.
  if (!data || data->size() > kMaxAudioChars) return std::nullopt;
  auto rate = whole_number(*audio, "sampleRate");
  auto channels = whole_number(*audio, "numChannels");
  if (!rate || *rate > 0xffffffffu || !channels || *channels > 0xffffu) return std::nullopt;
  auto bytes = checked_base64_size(*data);
  if (!bytes || *bytes % 2 != 0 || *bytes < 2 || *bytes > kMaxAudioBytes) return std::nullopt;
  if (*rate != 24000 || *channels != 1) return std::nullopt;
  // Counted only after every check has passed, so a dropped chunk leaves no gap in the numbering.
  ++sequence;
  // The base64 text is forwarded as received, not decoded.
  return voice_link::event::OutputAudio{std::string(*data),
                                        util::json_fields::string_if_present(*audio, "itemId"),
                                        generation,
                                        sequence,
                                        24000,
                                        1};
}

}  // namespace

std::optional<voice_link::RealtimeEvent> handle_item_event(std::string_view thread_id,
                                                           std::uint64_t generation,
                                                           std::uint64_t& sequence,
                                                           std::string_view method,
                                                           const json::value& params_value) {
  const json::object* params = params_value.if_object();
  if (!params) return std::nullopt;
  const json::string* thread = text_at(*params, "threadId");
  // A notification without a `threadId`, or with another thread's, is dropped here, including
  // errors and closings.
  if (!thread || *thread != thread_id) return std::nullopt;
  if (method == "thread/realtime/outputAudio/delta")
    return output_audio(*params, generation, sequence);
  if (method == "thread/realtime/item/transcript/delta") {
    const json::string* delta = text_at(*params, "delta");
    if (!delta || delta->size() > kMaxTranscriptBytes) return std::nullopt;
    return voice_link::event::TranscriptDelta{
        std::string(*delta), util::json_fields::string_if_present(*params, "itemId"), generation};
  }
  if (method == "thread/realtime/item/completed") {
    const json::value* item_value = params->if_contains("item");
    const json::object* item = item_value ? item_value->if_object() : nullptr;
    if (!item) return std::nullopt;
    const json::string* type = text_at(*item, "type");
    const json::string* text = text_at(*item, "text");
    const json::string* role = text_at(*item, "role");
    const json::string* session = text_at(*item, "realtimeSessionId");
    const json::string* id = text_at(*item, "id");
    if (!type || *type != "transcriptSegment" || !text || text->size() > kMaxTranscriptBytes ||
        !role || (*role != "assistant" && *role != "user") || !session || !id)
      return std::nullopt;
    // `generation` is not passed on here; the segment names its session by the notification's own
    // `realtimeSessionId`.
    return voice_link::event::TranscriptFinal{
        std::string(*session), std::string(*id), std::string(*text),
        *role == "user" ? voice_link::TranscriptRole::User : voice_link::TranscriptRole::Assistant,
        std::nullopt};
  }
  if (method == "thread/realtime/itemAdded") {
    const json::value* item_value = params->if_contains("item");
    const json::object* item = item_value ? item_value->if_object() : nullptr;
    if (!item) return std::nullopt;
    const json::string* type = text_at(*item, "type");
    // Of the added items, only speech starting and a response being cancelled invalidate playout;
    // other types give no event.
    if (!type || (*type != "input_audio_buffer.speech_started" && *type != "response.cancelled"))
      return std::nullopt;
    // This key is spelled `item_id`, unlike `itemId` elsewhere; without it the event still goes
    // out, with an empty id.
    return voice_link::event::InvalidatePlayout{
        util::json_fields::string_if_present(*item, "item_id").value_or(""), generation};
  }
  // An error ends the generation just as a closing does, but with a reason; nothing beyond the
  // thread id is read from it.
  if (method == "thread/realtime/error")
    return voice_link::event::Closed{generation, VoiceReason::Protocol};
  if (method == "thread/realtime/closed")
    return voice_link::event::Closed{generation, std::nullopt};
  return std::nullopt;
}

}  // namespace rovedizi::harness::codex::realtime
