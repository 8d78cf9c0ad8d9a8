/*
 * Sends HTTP requests to an opencode server on the loopback address and turns the answers into
 * values or protocol errors. The request functions build on one another: get_json reads through
 * get_text and get_answer, and post_for_json reads through post_json. A request with a directory
 * first awaits detect_api, because the server's generation decides how the directory is sent. The
 * generation and version that probing finds live in cells shared by the copies of a client, and
 * the first value written to each stays. A refused status keeps its route, code and a body
 * snippet.
 */
#include "harness/opencode/client.h"

#include <charconv>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "util/ascii.h"
#include "util/base64.h"
#include "util/json_read.h"
#include "util/kept_error.h"
#include "util/notifier.h"
#include "util/percent_encode.h"
#include "util/utf8.h"

namespace rovedizi::harness::opencode {

namespace asio = boost::asio;
namespace json = boost::json;

// State behind the shared pointer of a client and its copies, so one copy's probe serves them all.
// Both optionals go from empty to a value once and are not overwritten afterwards.
struct ClientCells {
  explicit ClientCells(asio::any_io_executor executor) : probed(std::move(executor)) {}
  std::optional<ApiGeneration> generation;
  std::optional<ServerVersion> version;
  // True while one coroutine runs the probe in detect_api; others that find it set wait on
  // `probed` instead of sending their own probes.
  bool probing = false;
  util::Notifier probed;
};

std::optional<ApiGeneration> OpencodeClient::generation() const {
  return cells->generation;
}
std::optional<ServerVersion> OpencodeClient::version() const {
  return cells->version;
}

// A password becomes a Basic authorization header with the fixed user name "opencode"; without one
// no such header is sent.
OpencodeClient make_client(std::shared_ptr<util::http::Driver> http, int port,
                           std::optional<std::string> password) {
  OpencodeClient client;
  client.base = "http://127.0.0.1:" + std::to_string(port);
  if (password) client.authorization = "Basic " + util::base64_encode("opencode:" + *password);
  // The executor is read before `http` is moved into the client. A null driver leaves the notifier
  // with an empty executor.
  auto executor = http ? util::http::executor_of(*http) : asio::any_io_executor();
  client.http = std::move(http);
  client.cells = std::make_shared<ClientCells>(executor);
  return client;
}

// Takes three dot-separated numbers, starting at the first digit. "v2.0.4-beta.1" drops the "v",
// reads 2 and 0, then cuts "4-beta" to 4. "1.14" fails because no dot follows the second number.
std::optional<std::array<std::uint64_t, 3>> parse_version_triple(std::string_view text) {
  auto first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  text.remove_prefix(first);
  std::array<std::uint64_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view piece = i < 2 ? text.substr(0, dot) : text.substr(0, dot);
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    // Only the third number may have trailing text, so its leading digits are kept and the rest is
    // dropped. The first two pieces must be digits throughout.
    if (i == 2) {
      std::size_t digits = 0;
      while (digits < piece.size() && util::is_ascii_digit(piece[digits])) ++digits;
      piece = piece.substr(0, digits);
    }
    if (piece.empty()) return std::nullopt;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // A number too large for 64 bits makes from_chars report an error, and the whole version is
    // then unknown rather than clipped.
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[i]);
    if (ec != std::errc{}) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return out;
}

// Compares numbers only: 2.0.3 fails, while 2.0.4, 2.1.0 and 3.0.0 pass. A pre-release suffix was
// already dropped by the parser, so "2.0.4-beta.1" passes too.
bool at_least_2_0_4(const std::optional<ServerVersion>& version) {
  if (!version || !version->triple) return false;
  auto [major, minor, patch] = *version->triple;
  return major > 2 || (major == 2 && (minor > 0 || patch > 3));
}

namespace {

bool unreserved(unsigned char c, bool slash) {
  return util::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
         (slash && c == '/');
}

// Encodes byte by byte, so a multi-byte character becomes several escapes. With both flags set "/a
// b~" gives "/a%20b~"; with both clear it gives "%2Fa%20b%7E".
std::string percent(std::string_view text, bool keep_slash, bool keep_tilde) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for the table lookup: byte 0xC3 gives the indexes 12 and 3, where a
  // signed char could give a negative index.
  for (unsigned char c : text) {
    if (unreserved(c, keep_slash) && (keep_tilde || c != '~')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Adds the directory as a header for both generations, and also as a query parameter unless the
// server is known to be V2. An unknown generation is therefore treated like V1.
void scope(util::http::Request& request, const std::optional<std::string>& directory,
           std::optional<ApiGeneration> generation) {
  if (!directory) return;
  request.headers.emplace_back("x-opencode-directory", encode_directory(*directory));
  if (generation != ApiGeneration::V2) {
    // A path that already has a query gets the parameter appended with "&"; otherwise "?" starts
    // one.
    request.url += request.url.find('?') == std::string::npos ? '?' : '&';
    request.url += "directory=" + util::form_encode(*directory);
  }
}

// Common base of the GET and POST requests here. It bypasses any proxy because the server is on
// the loopback address, and it bounds only the connect phase; callers set the total limit
// themselves.
util::http::Request build_request(const OpencodeClient& client, std::string method,
                                  std::string_view path) {
  util::http::Request request;
  request.method = std::move(method);
  request.url = client.base + std::string(path);
  request.no_proxy = true;
  request.connect_timeout = std::chrono::seconds(2);
  if (client.authorization) request.headers.emplace_back("Authorization", *client.authorization);
  return request;
}

}  // namespace

std::string encode_directory(std::string_view text) {
  return percent(text, true, true);
}

std::string path_id(std::string_view id) {
  return percent(id, false, false);
}

std::string status_text(long status) {
  // Every code with a registered reason phrase; any other code has none.
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + std::string(phrase);
  }
  return std::to_string(status) + " <unknown status code>";
}

// The limit counts bytes of the body, and the ellipsis comes on top of it.
std::string body_snippet(std::string_view body) {
  std::string trimmed(util::trim(body));
  if (trimmed.size() <= 300) return trimmed;
  // Index 300 is valid here because the text is longer than that. The loop steps back while the
  // byte at the cut is a UTF-8 continuation byte: a three-byte character starting at 299 moves the
  // cut to 299 and is left out whole.
  std::size_t cut = 300;
  while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
  return trimmed.substr(0, cut) + "…";
}

HttpRefusal HttpRefusal::get(std::string_view route, long status, std::string_view body) {
  return HttpRefusal{Method::Get, std::string(route), status, body_snippet(body)};
}

HttpRefusal HttpRefusal::post(std::string_view route, long status, std::string_view body) {
  return HttpRefusal{Method::Post, std::string(route), status, body_snippet(body)};
}

std::string to_string(const HttpRefusal& refusal) {
  const bool post = refusal.method == HttpRefusal::Method::Post;
  std::string text = std::string(post ? "opencode POST " : "opencode GET ") + refusal.route + ": " +
                     status_text(refusal.status) + " " + refusal.snippet;
  // Only a POST answered with 500 to 599 gets the pointer to the server's log; a GET with the same
  // status does not.
  if (post && refusal.status >= 500 && refusal.status <= 599) {
    text +=
        " (server-side fault; the body's ref keys the cause in "
        "~/.local/share/opencode/log/opencode.log)";
  }
  return text;
}

// Returns a reference into `answer`, so the caller must keep that value alive while using the
// result. A "data" member that is null, a string or a number does not count as an envelope, and
// the whole answer is returned.
const json::value& unwrap_data(const json::value& answer) {
  if (const auto* o = answer.if_object()) {
    if (auto it = o->find("data");
        it != o->end() && (it->value().is_object() || it->value().is_array())) {
      return it->value();
    }
  }
  return answer;
}

namespace {

// Prefers a top-level "version" and falls back to "data.version". A value that is blank or no
// string counts as absent, so a blank top-level one still lets the nested one be used.
std::optional<std::string> version_text(const json::value& body) {
  auto usable = [](const json::value* v) -> std::optional<std::string> {
    if (!v || !v->is_string()) return std::nullopt;
    std::string text(v->get_string());
    if (util::is_blank(text, util::WhiteSpace::BlanksAndLineBreaks)) return std::nullopt;
    return text;
  };
  const auto* o = body.if_object();
  if (!o) return std::nullopt;
  if (auto v = usable(o->if_contains("version"))) return v;
  boost::system::error_code ec;
  // With an error code passed in, a missing path yields a null pointer instead of an exception,
  // and `usable` turns that into no version.
  return usable(body.find_pointer("/data/version", ec));
}

}  // namespace

// Tries the routes one after another and stops at the first that answers 2xx with JSON holding a
// version. A transport failure, another status or a body without a version only moves on to the
// next route, since none of these proves a generation.
asio::awaitable<HarnessResult<ProbeOutcome>> probe_health(OpencodeClient client, ProbeOrder order) {
  struct Candidate {
    const char* route;
    ProbeOutcome proves;
  };
  std::vector<Candidate> candidates = {{"/api/info", ProbeOutcome::V2},
                                       {"/api/status", ProbeOutcome::V2},
                                       {"/api/health", ProbeOutcome::V2},
                                       {"/global/health", ProbeOutcome::V1}};
  // Moves the fourth entry, the V1 route, to the front and keeps the three V2 routes in their
  // order behind it.
  if (order == ProbeOrder::V1First)
    std::rotate(candidates.begin(), candidates.begin() + 3, candidates.end());
  for (const auto& candidate : candidates) {
    auto request = build_request(client, "GET", candidate.route);
    request.total_timeout = std::chrono::seconds(2);
    auto answer = co_await util::http::send(client.http, std::move(request));
    if (!answer) continue;
    // Rejected credentials end the pass at once with an error instead of being skipped like other
    // refusals, so the caller can tell them from a server that does not answer.
    if (answer->status == 401 || answer->status == 403) {
      co_return std::unexpected(HarnessError::protocol("opencode authentication rejected at " +
                                                       std::string(candidate.route) + ": " +
                                                       status_text(answer->status)));
    }
    if (answer->status < 200 || answer->status > 299) continue;
    auto body = util::json_parse(answer->body, {.max_depth = 128, .reject_duplicate_keys = false});
    if (!body) continue;
    auto text = version_text(*body);
    if (!text) continue;
    // A later probe does not replace a version already recorded. The raw text is kept even when no
    // triple can be read from it, as with "1.14".
    if (!client.cells->version) {
      client.cells->version = ServerVersion{*text, parse_version_triple(*text)};
    }
    co_return candidate.proves;
  }
  co_return ProbeOutcome::NoAnswer;
}

// Stores a generation learnt elsewhere unless one is already set. Waiters in detect_api are woken
// in either case and recheck the cells themselves.
void record_generation(const OpencodeClient& client, ApiGeneration generation) {
  if (!client.cells->generation) client.cells->generation = generation;
  client.cells->probed.notify_all();
}

// Lets one coroutine probe for all copies of the client. The reference to the cells stays valid
// across suspensions because the coroutine's own `client` holds the shared pointer.
asio::awaitable<ApiGeneration> detect_api(OpencodeClient client) {
  auto& cells = *client.cells;
  while (!cells.generation && cells.probing) co_await cells.probed.wait();
  if (cells.generation) co_return *cells.generation;
  cells.probing = true;
  // The destructor clears the flag and wakes the waiters on any exit, including an exception or
  // the destruction of the coroutine. Without it they could wait forever; when no generation was
  // stored, one of them takes over the probe.
  struct Release {
    ClientCells& cells;
    ~Release() {
      cells.probing = false;
      cells.probed.notify_all();
    }
  } release{cells};
  auto outcome = co_await probe_health(client, ProbeOrder::V2First);
  // An authentication error and silence both settle on V1, and that choice is stored for later
  // calls too.
  ApiGeneration generation =
      outcome && *outcome == ProbeOutcome::V2 ? ApiGeneration::V2 : ApiGeneration::V1;
  // record_generation may have run while the probe was suspended; its value then wins and is the
  // one returned.
  if (!cells.generation) cells.generation = generation;
  co_return *cells.generation;
}

asio::awaitable<HarnessResult<HttpAnswer>> post_json(
    OpencodeClient client, std::string path, json::value body, std::optional<std::string> directory,
    std::optional<std::chrono::milliseconds> limit) {
  auto request = build_request(client, "POST", path);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::serialize(body);
  request.total_timeout = limit;
  std::optional<ApiGeneration> generation;
  // Only directory scoping depends on the generation, so a request without a directory skips the
  // probe. The probe runs before the request is sent and has its own limits, outside `limit`.
  if (directory) generation = co_await detect_api(client);
  scope(request, directory, generation);
  auto answer = co_await util::http::send(client.http, std::move(request));
  if (!answer) {
    co_return std::unexpected(
        HarnessError::protocol("opencode POST " + path, std::move(answer.error())));
  }
  // A status outside 2xx is not an error at this level; the caller judges it. Invalid UTF-8 in the
  // body is replaced here, whereas get_answer passes the bytes on unchanged.
  co_return HttpAnswer{answer->status, util::utf8_lossy(answer->body)};
}

asio::awaitable<HarnessResult<HttpAnswer>> get_answer(OpencodeClient client, std::string path,
                                                      std::optional<std::string> directory) {
  auto request = build_request(client, "GET", path);
  request.total_timeout = std::chrono::seconds(60);
  std::optional<ApiGeneration> generation;
  if (directory) generation = co_await detect_api(client);
  scope(request, directory, generation);
  auto answer = co_await util::http::send(client.http, std::move(request));
  if (!answer) {
    co_return std::unexpected(
        HarnessError::protocol("opencode GET " + path, std::move(answer.error())));
  }
  co_return HttpAnswer{answer->status, std::move(answer->body)};
}

// The body is made valid UTF-8 only for the refusal's snippet; a 2xx body is returned byte for
// byte.
asio::awaitable<HarnessResult<std::string>> get_text(OpencodeClient client, std::string path,
                                                     std::optional<std::string> directory) {
  auto answer = co_await get_answer(client, path, directory);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(HarnessError::protocol(
        {},
        util::KeptError(HttpRefusal::get(path, answer->status, util::utf8_lossy(answer->body)))));
  }
  co_return std::move(answer->body);
}

asio::awaitable<HarnessResult<json::value>> get_json(OpencodeClient client, std::string path,
                                                     std::optional<std::string> directory) {
  auto body = co_await get_text(client, path, directory);
  if (!body) co_return std::unexpected(body.error());
  // Repeated member names are tolerated here, and nesting is limited to 128 levels. An empty body
  // is not JSON and therefore becomes an error, unlike in post_for_json.
  auto parsed = util::json_parse(*body, {.max_depth = 128, .reject_duplicate_keys = false});
  if (!parsed) {
    co_return std::unexpected(
        HarnessError::protocol("opencode GET " + path, std::move(parsed.error())));
  }
  co_return std::move(*parsed);
}

asio::awaitable<HarnessResult<json::value>> post_for_json(OpencodeClient client, std::string path,
                                                          json::value body,
                                                          std::optional<std::string> directory) {
  auto answer = co_await post_json(client, path, std::move(body), directory);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(HarnessError::protocol(
        {}, util::KeptError(HttpRefusal::post(path, answer->status, answer->body))));
  }
  auto parsed = util::json_parse(answer->body, {.max_depth = 128, .reject_duplicate_keys = false});
  // A 2xx status already means the POST succeeded, so an empty or unreadable body is reported as
  // null. Callers must expect null as well as a real value.
  co_return parsed ? std::move(*parsed) : json::value(nullptr);
}

}  // namespace rovedizi::harness::opencode
