/*
 * Reads terminal output byte by byte, picks out OSC sequences and keeps a map of the latest report
 * for each id. scan_output drives a state machine whose mode and partial text live in
 * ScannerState, so a sequence may be split across batches. A finished OSC goes to dispatch_osc,
 * which flags a query, prunes at a prompt mark, or has parse_report turn the fields into a report
 * or a clear. The caller learns from ScanResult whether a reply is due and whether the map
 * changed.
 */
#include "engine/checkouts/terminals/program_status/status_report.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "util/ascii.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace rovedizi::terminals::program_status {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1a;

constexpr std::size_t kMaxKey = 16;
// The padded Base64 length of kMaxMsgDecoded: 2048 bytes make 683 groups of three, the last one
// partial, and 683 * 4 = 2732. The title limits match the same way, 192 / 3 * 4 = 256.
constexpr std::size_t kMaxMsgEncoded = 2732;
constexpr std::size_t kMaxMsgDecoded = 2048;
constexpr std::size_t kMaxTitleEncoded = 256;
constexpr std::size_t kMaxTitleDecoded = 192;
constexpr std::size_t kMaxApp = 32;
constexpr std::size_t kMaxId = 128;
constexpr std::size_t kMaxIdSegment = 32;
constexpr std::size_t kMaxIdSlashes = 7;

bool is_name_byte(char c) {
  return util::is_ascii_alnum(c) || c == '_' || c == '.' || c == '+' || c == '-';
}

// Covers the standard Base64 alphabet with its padding as well as names, ids and state words.
bool is_value_byte(char c) {
  return is_name_byte(c) || c == ',' || c == '/' || c == '=';
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  return std::all_of(text.begin(), text.end(), pred);
}

// An empty id is valid, and so are empty segments as in "a//b". Seven slashes allow up to eight
// segments.
bool valid_id(std::string_view id) {
  if (id.size() > kMaxId) return false;
  if (static_cast<std::size_t>(std::count(id.begin(), id.end(), '/')) > kMaxIdSlashes) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = id.find('/', start);
    std::string_view segment =
        id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.size() > kMaxIdSegment || !all_of(segment, is_name_byte)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<ProgramState> state_word(std::string_view word) {
  if (word == "idle") return ProgramState::Idle;
  if (word == "working") return ProgramState::Working;
  if (word == "done") return ProgramState::Done;
  if (word == "blocked") return ProgramState::Blocked;
  if (word == "error") return ProgramState::Error;
  return std::nullopt;
}

std::optional<ProgramKind> kind_word(std::string_view word) {
  if (word == "permission") return ProgramKind::Permission;
  if (word == "question") return ProgramKind::Question;
  if (word == "auth") return ProgramKind::Auth;
  return std::nullopt;
}

// Leading zeros are accepted, so "007" gives 7. Stopping as soon as the value passes 100 keeps a
// long digit string from overflowing.
std::optional<std::uint8_t> progress_value(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), util::is_ascii_digit))
    return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 100) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

bool is_bidi_format(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

TimePoint whole_millis(TimePoint now) {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(now);
}

void store_report(ScannerState& state, ProgramStatus report, TimePoint now, bool& changed) {
  // Saturates instead of wrapping, since a wrapped counter would make the newest report look like
  // the oldest one.
  if (state.counter != UINT64_MAX) ++state.counter;
  auto it = state.reports.find(report.id);
  if (it != state.reports.end()) {
    // A repeat of the same report refreshes its place in the eviction order but leaves updated_at
    // and `changed` alone, so a program may repeat itself without appearing as news.
    it->second.counter = state.counter;
    if (it->second.report == report) return;
    it->second.report = std::move(report);
    it->second.updated_at = whole_millis(now);
    changed = true;
    return;
  }
  if (state.reports.size() >= kMaxReports) {
    // The least recently received report goes; map order breaks ties by id.
    auto oldest = state.reports.begin();
    for (auto e = state.reports.begin(); e != state.reports.end(); ++e) {
      if (e->second.counter < oldest->second.counter) oldest = e;
    }
    state.reports.erase(oldest);
  }
  // Copied first because the report, id included, is moved into the entry in the same call.
  std::string id = report.id;
  state.reports.emplace(std::move(id),
                        StatusEntry{std::move(report), state.counter, whole_millis(now)});
  changed = true;
}

// A finished OSC in state.osc, `terminator` bytes long with its ESC ].
void dispatch_osc(ScannerState& state, std::size_t terminator, TimePoint now, ScanResult& out) {
  // Set before any return, so refused and unknown sequences also end in the ground state.
  state.mode = ScanMode::Ground;
  if (state.overflow || state.osc.size() + terminator > kMaxOscBytes) return;
  std::string_view buffer = state.osc;
  if (buffer == "7501;?") {
    out.reply_due = true;
    return;
  }
  if (buffer.size() < 5) return;
  // The mark a shell sends at the start of its prompt. The program before it is no longer running,
  // so only done and error reports remain; "133;AB" does not match.
  if (buffer == "133;A" || buffer.starts_with("133;A;")) {
    if (retain_finished(state)) out.changed = true;
    return;
  }
  if (!buffer.starts_with("7501;")) return;
  auto parsed = parse_report(buffer.substr(5));
  if (!parsed) return;
  if (auto* clear = std::get_if<Clear>(&*parsed)) {
    // Clearing an id that has no report changes nothing and is not announced.
    if (state.reports.erase(clear->id) > 0) out.changed = true;
    return;
  }
  store_report(state, std::get<ProgramStatus>(std::move(*parsed)), now, out.changed);
}

// The byte after ESC.
void on_escape(ScannerState& state, char c, ScanResult& out) {
  switch (c) {
    // These open DCS, SOS, PM and APC strings, whose content is skipped so that an OSC inside them
    // is not taken for a report.
    case 'P':
    case 'X':
    case '^':
    case '_':
      state.mode = ScanMode::IgnoredString;
      return;
    case ']':
      state.osc.clear();
      state.overflow = false;
      state.mode = ScanMode::OscString;
      return;
    // ESC c is a full terminal reset and drops all reports, finished ones too.
    case 'c':
      if (!state.reports.empty()) out.changed = true;
      state.reports.clear();
      state.mode = ScanMode::Ground;
      return;
    case kEsc:
      state.mode = ScanMode::Escape;
      return;
    default:
      state.mode = (c >= 0x20 && c <= 0x2f) ? ScanMode::EscapeIntermediate : ScanMode::Ground;
  }
}

}  // namespace

std::optional<std::string> decode_text_field(std::string_view value, std::size_t encoded_limit,
                                             std::size_t decoded_limit) {
  if (value.size() > encoded_limit) return std::nullopt;
  auto bytes =
      util::base64_decode(value, util::Base64Alphabet::standard, util::Base64Padding::padded);
  // Padding is optional for the sender: "SGk=" and "SGk" both decode to "Hi".
  if (!bytes)
    bytes =
        util::base64_decode(value, util::Base64Alphabet::standard, util::Base64Padding::unpadded);
  if (!bytes || bytes->size() > decoded_limit || !util::is_valid_utf8(*bytes)) return std::nullopt;
  std::string out;
  out.reserve(bytes->size());
  for (std::size_t i = 0; i < bytes->size();) {
    auto decoded = util::decode_at(*bytes, i);
    char32_t c = decoded.code_point;
    // Tested on code points, not bytes, because 0x80 to 0x9f are also ordinary continuation bytes
    // in UTF-8. One control character refuses the whole field.
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) return std::nullopt;
    if (!is_bidi_format(c)) out.append(*bytes, i, decoded.length);
    i += decoded.length;
  }
  return out;
}

std::optional<Parsed> parse_report(std::string_view fields) {
  if (!util::is_valid_utf8(fields)) return std::nullopt;
  // The views point into `fields`, so nothing may keep them past this call; what the result needs
  // is copied into strings below.
  std::map<std::string_view, std::string_view> values;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = fields.find(':', start);
    std::string_view field = fields.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Splits at the first '=', so padding stays in the value: "title=SGk=" gives "SGk=". A field
    // without '=' is skipped.
    if (auto eq = field.find('='); eq != std::string_view::npos) {
      std::string_view key = util::trim(field.substr(0, eq));
      std::string_view value = util::trim(field.substr(eq + 1));
      if (!key.empty()) {
        if (key.size() > kMaxKey) return std::nullopt;
        if ((key == "msg" && value.size() > kMaxMsgEncoded) ||
            (key == "app" && value.size() > kMaxApp) ||
            (key == "title" && value.size() > kMaxTitleEncoded))
          return std::nullopt;
        // Checked before the character test below, so an oversized id refuses the report. Left to
        // that test alone, one that also held a bad character would be dropped, and the report
        // would land on the empty id.
        if (key == "id") {
          if (value.size() > kMaxId) return std::nullopt;
          if (static_cast<std::size_t>(std::count(value.begin(), value.end(), '/')) > kMaxIdSlashes)
            return std::nullopt;
          std::size_t seg_start = 0;
          for (;;) {
            std::size_t slash = value.find('/', seg_start);
            std::size_t end = slash == std::string_view::npos ? value.size() : slash;
            if (end - seg_start > kMaxIdSegment) return std::nullopt;
            if (slash == std::string_view::npos) break;
            seg_start = slash + 1;
          }
        }
        bool key_ok = std::all_of(key.begin(), key.end(), util::is_ascii_lower);
        // A bad character drops just this field, unlike a size violation, which refuses the
        // report. When a key repeats, the last accepted value wins.
        if (key_ok && all_of(value, is_value_byte)) values[key] = value;
      }
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::optional<std::string> title;
  std::optional<std::string> message;
  if (auto it = values.find("title"); it != values.end()) {
    title = decode_text_field(it->second, kMaxTitleEncoded, kMaxTitleDecoded);
    if (!title) return std::nullopt;
  }
  if (auto it = values.find("msg"); it != values.end()) {
    message = decode_text_field(it->second, kMaxMsgEncoded, kMaxMsgDecoded);
    if (!message) return std::nullopt;
  }
  std::string id;
  if (auto it = values.find("id"); it != values.end()) id = std::string(it->second);
  if (!valid_id(id)) return std::nullopt;
  auto state_it = values.find("state");
  if (state_it == values.end()) return std::nullopt;
  // Comes after the text fields are decoded, so a clear with a malformed title or msg is ignored
  // as well.
  if (state_it->second == "clear") return Parsed{Clear{std::move(id)}};
  auto state = state_word(state_it->second);
  if (!state) return std::nullopt;

  ProgramStatus report;
  report.id = std::move(id);
  report.state = *state;
  // A kind or progress that does not fit the state, or cannot be read, is left unset and the
  // report still counts.
  if (auto it = values.find("kind"); it != values.end() && *state == ProgramState::Blocked)
    report.kind = kind_word(it->second);
  if (auto it = values.find("progress");
      it != values.end() && (*state == ProgramState::Working || *state == ProgramState::Blocked))
    report.progress = progress_value(it->second);
  if (auto it = values.find("app");
      it != values.end() && !it->second.empty() && all_of(it->second, is_name_byte))
    report.app = std::string(it->second);
  report.title = std::move(title);
  report.message = std::move(message);
  return Parsed{std::move(report)};
}

bool retain_finished(ScannerState& state) {
  return std::erase_if(state.reports, [](const auto& entry) {
           auto s = entry.second.report.state;
           return s == ProgramState::Idle || s == ProgramState::Working ||
                  s == ProgramState::Blocked;
         }) > 0;
}

ScanResult scan_output(ScannerState& state, std::string_view batch, TimePoint now) {
  ScanResult out;
  const char* const end = batch.data() + batch.size();
  for (const char* at = batch.data(); at != end; ++at) {
    // Most output holds no escape at all: the ground state skips to the next ESC at once.
    if (state.mode == ScanMode::Ground) {
      // Without an ESC in the rest of the batch memchr gives null, and the loop must end before
      // `at` is advanced.
      at = static_cast<const char*>(std::memchr(at, kEsc, static_cast<std::size_t>(end - at)));
      if (at == nullptr) break;
      state.mode = ScanMode::Escape;
      continue;
    }
    const char c = *at;
    switch (state.mode) {
      case ScanMode::Ground:
        break;
      case ScanMode::Escape:
        on_escape(state, c, out);
        break;
      case ScanMode::EscapeIntermediate:
        if (c == kEsc)
          state.mode = ScanMode::Escape;
        else if (!(c >= 0x20 && c <= 0x2f))
          state.mode = ScanMode::Ground;
        break;
      case ScanMode::OscString:
        if (c == kBel) {
          dispatch_osc(state, 3, now, out);
        } else if (c == kCan || c == kSub) {
          // CAN and SUB abandon the sequence; the text gathered so far is never dispatched.
          state.mode = ScanMode::Ground;
        } else if (c == kEsc) {
          state.mode = ScanMode::OscEscape;
        } else if (state.osc.size() < kMaxOscBytes) {
          state.osc.push_back(c);
        } else {
          // The rest is still consumed up to the terminator, so the tail of an oversized sequence
          // is not read as fresh output; dispatch_osc then discards it.
          state.overflow = true;
        }
        break;
      case ScanMode::OscEscape:
        if (c == '\\') {
          dispatch_osc(state, 4, now, out);
        } else {
          // ESC without a backslash drops the unfinished OSC and counts as the start of a new
          // escape, so ESC ] here begins the next OSC at once.
          state.mode = ScanMode::Escape;
          on_escape(state, c, out);
        }
        break;
      case ScanMode::IgnoredString:
        // BEL does not end these strings, only OSC ones.
        if (c == kCan || c == kSub)
          state.mode = ScanMode::Ground;
        else if (c == kEsc)
          state.mode = ScanMode::IgnoredEscape;
        break;
      case ScanMode::IgnoredEscape:
        if (c == kCan || c == kSub || c == '\\')
          state.mode = ScanMode::Ground;
        else if (c != kEsc)
          state.mode = ScanMode::IgnoredString;
        break;
    }
  }
  return out;
}

}  // namespace rovedizi::terminals::program_status
