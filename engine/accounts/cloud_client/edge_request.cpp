/*
 * Turns a caller's route, query and optional JSON body into one authenticated HTTP exchange with
 * the edge server and sorts the result into a body, a soft refusal or a failure. The exchange
 * builds the URL first, then obtains the access token, then sends, and the first step that fails
 * ends it. A reply outside 2xx has its body mined for a sentence that a person can read, with the
 * status as the last resort. Failures keep their cause as data and become text only when asked, so
 * callers can branch on the case without comparing strings.
 */
#include "engine/accounts/cloud_client/edge_request.h"

#include <spdlog/spdlog.h>

#include <boost/url/parse.hpp>

#include "engine/accounts/auth/edge_http.h"
#include "engine/accounts/auth/refresh.h"
#include "util/ascii.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/percent_encode.h"
#include "util/utf8.h"

namespace rovedizi::cloud_client {

namespace json = boost::json;

namespace {

// A path segment or query part: the unreserved characters kept, a form's spaces as "+".
std::string encode(std::string_view text, bool form) {
  // Path segments must not use the form rule: in a path "+" is a literal plus, so a space there
  // has to become "%20".
  if (!form) return util::percent_encode(text);
  std::string out;
  std::size_t start = 0;
  // Each space is cut out before encoding, because the encoder would turn it into "%20". For "o/r
  // x" the loop appends "o%2Fr" and "+", and the return adds "x", giving "o%2Fr+x". Two spaces in
  // a row encode an empty piece between them and give "++".
  for (auto space = text.find(' '); space != std::string_view::npos;
       space = text.find(' ', start)) {
    out += util::percent_encode(text.substr(start, space - start)) + "+";
    start = space + 1;
  }
  return out + util::percent_encode(text.substr(start));
}

// An unknown code yields nothing rather than a generic text, which lets refusal_sentence fall
// through to the status.
std::optional<std::string_view> code_sentence(std::string_view code) {
  if (code == "needs_reconnect")
    return "The provider rejected the stored sign-in — connect it again from this device.";
  if (code == "device_revoked") return "That device's access was revoked.";
  if (code == "not_authorized") return "That device isn't allowed to use this credential.";
  if (code == "disabled") return "The credential vault is turned off for this account.";
  if (code == "upstream") return "The provider didn't answer — try again in a moment.";
  return std::nullopt;
}

std::string status_sentence(long status, std::string_view action) {
  const std::string what(action);
  switch (status) {
    case 400:
      return what + ": the request was rejected.";
    case 401:
      return "Your Rovedizi session expired — sign in again.";
    case 403:
      return "This account can't manage Cloud for this workspace.";
    case 404:
      return what + ": not found.";
    case 409:
      return "Cloud is busy with another change — try again in a moment.";
    case 429:
      return "Too many requests — try again in a moment.";
    case 501:
    case 503:
      return "Cloud isn't available on this Rovedizi server yet.";
    default:
      break;
  }
  // Whatever the switch did not name lands here: 418 reads "Cloud status failed (418)." and does
  // not suggest a retry, while 500 and above name the servers and do.
  if (status < 500) return what + " failed (" + std::to_string(status) + ").";
  return what + " failed on Rovedizi's servers (" + std::to_string(status) + ") — try again.";
}

}  // namespace

// A runner takes its organization from its own record and skips the session and sign-in checks,
// but it still needs `synced`.
std::optional<CloudClient> build_cloud_client(const auth::AuthStatePtr& auth, bool synced) {
  if (!auth || !synced) return std::nullopt;
  std::optional<std::string> org;
  if (auth->runner()) {
    org = auth->runner()->org_id;
  } else {
    if (!auth->session) return std::nullopt;
    const auth::AuthView& view = auth->view().borrow();
    if (view.state != auth::SignInState::SignedIn) return std::nullopt;
    org = view.org_id;
  }
  // Trimming serves only the blank test. The client receives the organization exactly as it was
  // stored, and request_url later puts it into the path.
  if (!org || util::trim(*org).empty()) return std::nullopt;
  return CloudClient{auth->config().edge_url, *org, auth};
}

Failed Failed::of(Case what, std::string subject, std::string detail) {
  Failed made;
  made.what = what;
  made.subject = std::move(subject);
  made.detail = std::move(detail);
  return made;
}

Failed Failed::no_token(auth::AuthTokenError error) {
  Failed made = of(Case::NoToken);
  made.token = std::move(error);
  return made;
}

Failed Failed::unsent(Case what, std::string subject, std::string origin,
                      auth::SendFailure failure) {
  Failed made = of(what, std::move(subject), std::move(origin));
  made.send = std::move(failure);
  return made;
}

// The finished sentence travels in `detail`, which to_string returns unchanged; the status is kept
// beside it for callers that branch on the number.
Failed Failed::refusal(std::string sentence, long status) {
  Failed made = of(Case::Refusal, {}, std::move(sentence));
  made.status = status;
  return made;
}

// A default error code tests false, and to_string then prints the bare "invalid edge url" with no
// reason after it.
Failed Failed::invalid_url(boost::system::error_code error) {
  Failed made = of(Case::InvalidUrl);
  made.url_error = error;
  return made;
}

std::string to_string(const Failed& failed) {
  using Case = Failed::Case;
  // Stays empty when no send failure is attached, so a CutOff or Unreachable built through `of`
  // alone still gives a text, with nothing after the last colon.
  const std::string sent = failed.send ? failed.send->text : std::string();
  switch (failed.what) {
    case Case::SignedOut:
      return std::string(kSignInSentence);
    case Case::MalformedId:
      return "malformed " + failed.subject;
    case Case::InvalidUrl:
      return failed.url_error ? "invalid edge url: " + failed.url_error.message()
                              : std::string("invalid edge url");
    case Case::DotSegment:
      return failed.subject + ": a route segment may not be \".\" or \"..\"";
    case Case::NoToken:
      return "Couldn't refresh your Rovedizi session: " +
             (failed.token ? failed.token->message() : std::string());
    case Case::CutOff:
      return failed.subject + ": the reply was cut off: " + failed.detail + ": " + sent;
    case Case::Unreachable:
      return "Couldn't reach Rovedizi's servers: " + failed.detail + ": " + sent;
    case Case::Refusal:
      return failed.detail;
  }
  // Reached only by a value outside the enumerators, since each case above returns. A new case
  // needs its own branch, or its text comes out empty.
  return {};
}

std::string outcome_message(const EdgeOutcome& outcome) {
  if (const auto* refused = std::get_if<Refused>(&outcome)) return refused->message;
  if (const auto* failed = std::get_if<Failed>(&outcome)) return to_string(*failed);
  return {};
}

std::expected<CloudClient, Failed> require_session(const std::optional<CloudClient>& client) {
  if (!client) return std::unexpected(Failed::of(Failed::Case::SignedOut));
  return *client;
}

// A value that passes holds no "." at all, so it can never trip the dot-segment check in
// request_url.
std::expected<void, Failed> validate_id(std::string_view value, std::string_view name) {
  bool ok = !value.empty() && value.size() <= 128;
  for (char c : value) {
    ok = ok && (util::is_ascii_alnum(c) || c == '-' || c == '_');
  }
  if (!ok) return std::unexpected(Failed::of(Failed::Case::MalformedId, std::string(name)));
  return {};
}

// Only the scheme, authority and path of the edge URL are used; a query or fragment configured
// there does not reach the result.
std::expected<std::string, Failed> request_url(const EdgeRequest& request) {
  auto parsed = boost::urls::parse_uri(request.client.edge_url);
  if (!parsed) return std::unexpected(Failed::invalid_url(parsed.error()));
  // "mailto:someone" is a well-formed URI without a host, so it parses and has to be turned away
  // here, with no reader's error to report.
  if (!parsed->has_authority()) return std::unexpected(Failed::invalid_url());
  std::string base =
      std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority());
  std::string path(parsed->encoded_path());
  if (path.ends_with('/')) path.pop_back();
  std::vector<std::string> segments;
  // The organization always goes second: {"cloud", "sessions", "c1"} becomes cloud, o1, sessions,
  // c1. The check also keeps front() and begin() + 1 valid; with no segments the organization is
  // left out too.
  if (!request.segments.empty()) {
    segments.push_back(request.segments.front());
    segments.push_back(request.client.org_id);
    segments.insert(segments.end(), request.segments.begin() + 1, request.segments.end());
  }
  for (const auto& segment : segments) {
    // Encoding cannot defuse these, because "." is an unreserved character and stays as it is. The
    // organization is in the list by now and is checked with the rest. The comparison is on the
    // whole raw segment: "..x" passes, and ".%2e" passes because its "%" is then encoded to "%25".
    if (segment == "." || segment == "..")
      return std::unexpected(Failed::of(Failed::Case::DotSegment, request.action));
    path += "/" + encode(segment, false);
  }
  std::string url = base + path;
  for (std::size_t i = 0; i < request.query.size(); ++i) {
    url += (i == 0 ? "?" : "&") + encode(request.query[i].first, true) + "=" +
           encode(request.query[i].second, true);
  }
  return url;
}

std::string unexpected_reply(std::string_view action, std::string_view why) {
  return std::string(action) + ": unexpected reply from Rovedizi's servers (" + std::string(why) +
         ")";
}

namespace {

// The two fields of a refusal's body; neither when the body is not such an object (not JSON, a
// key given twice, a field that is not text).
struct ErrorBody {
  std::optional<std::string> message;
  std::optional<std::string> code;
};

// The two fields stand or fall together: {"error":"device_revoked","message":5} returns neither,
// even though the code alone would read. A null field counts as absent and does not spoil the
// other.
ErrorBody read_error_body(std::string_view body) {
  ErrorBody out;
  auto parsed = util::json_parse(body);
  if (!parsed || !parsed->is_object()) return out;
  const auto& object = parsed->get_object();
  const auto* m = object.if_contains("message");
  const auto* e = object.if_contains("error");
  const bool shaped = (m == nullptr || m->is_string() || m->is_null()) &&
                      (e == nullptr || e->is_string() || e->is_null());
  if (!shaped) return out;
  if (m != nullptr && m->is_string()) out.message = std::string(m->get_string());
  if (e != nullptr && e->is_string()) out.code = std::string(e->get_string());
  return out;
}

// The server's own message wins, then a known code, then the status. A message of only spaces is
// treated as missing, so 403 with "   " ends at the status sentence.
std::string refusal_sentence(long status, const ErrorBody& body, std::string_view action) {
  if (body.message) {
    std::string trimmed(util::trim(*body.message));
    if (!trimmed.empty()) return trimmed;
  }
  if (body.code) {
    if (auto sentence = code_sentence(*body.code)) return std::string(*sentence);
  }
  return status_sentence(status, action);
}

}  // namespace

// The request is taken by value so that it lives in the coroutine frame across both suspensions,
// whatever the caller does with its own copy.
boost::asio::awaitable<EdgeOutcome> edge_request(EdgeRequest request) {
  auto url = request_url(request);
  // Comes before the token, so a bad URL or dot segment costs no token refresh and no traffic.
  if (!url) co_return url.error();
  auto getting = auth::access_token(request.client.auth);
  auto token = co_await std::move(getting);
  if (!token) {
    // A token error that means "signed out" is folded into SignedOut, so it shows the same sign-in
    // sentence as a missing client; other token errors keep their cause.
    if (token.error().signed_out()) co_return Failed::of(Failed::Case::SignedOut);
    co_return Failed::no_token(std::move(token.error()));
  }
  std::optional<std::string> body;
  // No body and an empty one differ: an empty object is still sent, as "{}".
  if (request.body) body = util::json_compact(*request.body);
  auto sending = auth::edge_send(request.method, *url, std::move(body), std::move(*token),
                                 std::chrono::seconds(20), auth::EdgeAgent::None);
  auto reply = co_await std::move(sending);
  if (!reply) {
    // The split follows the sender's own flag: a reply that broke off is told apart from a server
    // that never answered.
    const auto what = reply.error().cut_off ? Failed::Case::CutOff : Failed::Case::Unreachable;
    co_return Failed::unsent(what, request.action, auth::url_origin(*url),
                             std::move(reply.error()));
  }
  // The body goes back unparsed, so text that is not JSON still counts as success here; callers
  // that fail to read it have unexpected_reply for the wording.
  if (reply->status >= 200 && reply->status <= 299) co_return std::move(reply->body);
  const ErrorBody refusal = read_error_body(reply->body);
  // The log gets the status, code and action but not the server's message; a body that did not
  // read logs an empty code.
  spdlog::warn("cloud: edge refused status={} code={} what={}", reply->status,
               refusal.code.value_or(""), request.action);
  std::string message = refusal_sentence(reply->status, refusal, request.action);
  const long status = reply->status;
  // For these pairs the caller may carry on as if the thing were absent. The same status can go
  // either way: 503 is Refused for GET but Failed for DELETE and POST. Methods are compared
  // exactly, so they must be in upper case.
  const bool refused =
      (request.method == "GET" && (status == 404 || status == 501 || status == 503)) ||
      (request.method == "DELETE" && status == 404);
  if (refused) co_return Refused{std::move(message), status};
  co_return Failed::refusal(std::move(message), status);
}

}  // namespace rovedizi::cloud_client
