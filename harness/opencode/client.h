#pragma once

// The client of one local `opencode serve`: its loopback address and password, the API
// generation it speaks (routes at the root, or under "/api/" for the second generation) learnt
// once, the version it reported, and the request operations with their time limits and
// failure texts ("opencode GET <route>: ...", "opencode POST <route>: ...").
//
// Engine-thread use. Copies share the generation and version cells and the HTTP driver.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "harness/harness.h"
#include "util/http/http_client.h"

namespace rovedizi::harness::opencode {

enum class ApiGeneration { V1, V2 };

struct ServerVersion {
  std::string raw;
  std::optional<std::array<std::uint64_t, 3>> triple;
};

// The leading "x.y.z" of a version text after anything before its first digit ("v1.4.7" and
// "2.0.4-beta.1" read; "1.14" does not).
std::optional<std::array<std::uint64_t, 3>> parse_version_triple(std::string_view text);
// 2.0.4 or later; an unknown version is not.
bool at_least_2_0_4(const std::optional<ServerVersion>& version);

struct ClientCells;

struct OpencodeClient {
  std::string base;  // "http://127.0.0.1:<port>"
  std::optional<std::string> authorization;
  std::shared_ptr<util::http::Driver> http;
  std::shared_ptr<ClientCells> cells;

  std::optional<ApiGeneration> generation() const;
  std::optional<ServerVersion> version() const;
};

OpencodeClient make_client(std::shared_ptr<util::http::Driver> http, int port,
                           std::optional<std::string> password);

struct HttpAnswer {
  long status = 0;
  std::string body;
};

enum class ProbeOutcome { V1, V2, NoAnswer };
enum class ProbeOrder { V1First, V2First };

// The percent-encoding of directories and file URLs: letters, digits and "-", ".", "/", "_",
// "~" stay; every other byte is "%XX".
std::string encode_directory(std::string_view text);
// An id placed in a route: everything but letters, digits, "-", "_" and "." percent-encoded, so
// an id can never reach another route.
std::string path_id(std::string_view id);
// "404 Not Found"; "<code> <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);
// The trimmed body, cut to at most 300 bytes on a character boundary with "…" after a cut.
std::string body_snippet(std::string_view body);
// A request the server answered outside 2xx: its method, the route, the status and the body's
// snippet.
struct HttpRefusal {
  enum class Method : std::uint8_t { Get, Post };
  Method method = Method::Post;
  std::string route;
  long status = 0;
  std::string snippet;

  static HttpRefusal get(std::string_view route, long status, std::string_view body);
  static HttpRefusal post(std::string_view route, long status, std::string_view body);
};
// "opencode GET <route>: <status> <snippet>", or the same with POST and, for 5xx, the
// server-fault note.
std::string to_string(const HttpRefusal& refusal);

// One pass over the health routes; records the version it reads. The authentication error is
// a protocol error.
boost::asio::awaitable<HarnessResult<ProbeOutcome>> probe_health(OpencodeClient client,
                                                                 ProbeOrder order);
void record_generation(const OpencodeClient& client, ApiGeneration generation);
// The client's generation, probing once (V2 routes first; no decision counts as V1).
boost::asio::awaitable<ApiGeneration> detect_api(OpencodeClient client);

// POST with a JSON body, directory scoping and a time limit (60 s by default): the status and
// the body, or the protocol error "opencode POST <path>: <transport text>".
boost::asio::awaitable<HarnessResult<HttpAnswer>> post_json(
    OpencodeClient client, std::string path, boost::json::value body,
    std::optional<std::string> directory,
    std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(60));
// GET with directory scoping and a 60-second limit; a 2xx JSON answer, else the protocol error
// with the texts above.
boost::asio::awaitable<HarnessResult<boost::json::value>> get_json(
    OpencodeClient client, std::string path, std::optional<std::string> directory);
// The same GET, any status: the status and the body bytes.
boost::asio::awaitable<HarnessResult<HttpAnswer>> get_answer(OpencodeClient client,
                                                             std::string path,
                                                             std::optional<std::string> directory);
// The same GET, the 2xx body as bytes; another status is a protocol error that keeps the
// `HttpRefusal` whole.
boost::asio::awaitable<HarnessResult<std::string>> get_text(OpencodeClient client, std::string path,
                                                            std::optional<std::string> directory);
// `post_json`, then a 2xx body as JSON (null when empty or unreadable); another status is a
// protocol error that keeps the `HttpRefusal` whole.
boost::asio::awaitable<HarnessResult<boost::json::value>> post_for_json(
    OpencodeClient client, std::string path, boost::json::value body,
    std::optional<std::string> directory);

// The answer's "data" member when it holds an object or an array, else the answer.
const boost::json::value& unwrap_data(const boost::json::value& answer);

}  // namespace rovedizi::harness::opencode
