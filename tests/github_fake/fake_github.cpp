/*
 * Ends a client's TLS on loopback with a certificate made at start-up, so each request in the
 * tunnel can be answered from the test's handler. The constructor prepares certificates and
 * listener, then starts the accept thread, which gives each connection a thread of its own running
 * `serve`. `serve` parses requests one at a time and passes them to `answer`, which records them
 * and picks the reply. Test threads and connection threads share `State`, whose mutex guards the
 * handler, the record, the sockets and the thread list. Shutdown depends on order: stop accepting,
 * break the open connections, then join their threads.
 */
#include "tests/github_fake/fake_github.h"
#include "util/ascii.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace rovedizi::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// `serve` tunnels to this host only. The certificate spells the same name as literals in
// `new_cert` and the constructor, so a change has to be made in all of them.
constexpr std::string_view kApiHost = "api.github.com";

// These deleters let `Key` and `Cert` free their OpenSSL objects also when `check` throws halfway
// through the setup.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake github: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// The context names issuer and subject because values such as "hash" and "keyid:always" are
// computed from those certificates. `X509_add_ext` stores a copy, so the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` gives a self-signed CA, otherwise a server certificate signed with `issuer_key`.
// The public key is set before the extensions because the key identifier hashes it, and signing
// comes last because the signature covers everything before it.
Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate allocation failed");
  // The version field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a small clock difference, until 7 * 24 * 3600 = 604800
  // seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's authority key identifier is taken from this one, so the CA must
    // carry it before it signs.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:api.github.com");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // `X509_sign` returns the signature's size, and 0 on failure, hence the comparison with 0.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

// `BIO_get_mem_data` points into the BIO's own memory, so the text is copied out before the BIO is
// freed.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

// With no cipher given the key is written unencrypted, so the TLS context can load it without a
// password callback.
std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

std::string GithubRequest::path() const {
  // Without a '?' `find` gives npos and `substr` keeps the whole target; "/repos/o/r/pulls?page=2"
  // becomes "/repos/o/r/pulls".
  return target.substr(0, target.find('?'));
}

std::string GithubRequest::query() const {
  // `json` is null for a body that did not parse, so `if_object` gives null and the result is
  // empty, as it is when "query" is missing or no string.
  if (const auto* o = json.if_object()) {
    if (auto it = o->find("query"); it != o->end() && it->value().is_string())
      return std::string(it->value().as_string());
  }
  return {};
}

json::object GithubRequest::variables() const {
  if (const auto* o = json.if_object()) {
    if (auto it = o->find("variables"); it != o->end() && it->value().is_object())
      return it->value().as_object();
  }
  return {};
}

bool GithubRequest::is_graphql(std::string_view needle) const {
  if (method != "POST" || path() != "/graphql") return false;
  // An empty needle is found at position 0, so the default argument accepts every POST to
  // /graphql.
  return query().find(needle) != std::string::npos;
}

std::string GithubRequest::header(const std::string& lower_name) const {
  // `serve` stores names in lower case and the lookup is exact, so "Authorization" would find
  // nothing. A missing header and an empty one both give an empty string.
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

json::object pull_request_list_node(int number, const std::string& state, const std::string& head,
                                    const std::string& owner) {
  return json::object{{"number", number},
                      {"title", "Widgets"},
                      {"url", "https://github.com/octo/widgets/pull/" + std::to_string(number)},
                      {"state", state},
                      {"baseRefName", "main"},
                      {"headRefName", head},
                      {"updatedAt", "2024-05-01T09:30:00Z"},
                      {"isCrossRepository", false},
                      {"headRepositoryOwner", json::object{{"login", owner}}}};
}

GithubResponse pull_request_list_answer(json::array nodes) {
  // Counted before `nodes` is moved into the page, which would leave the array empty.
  const auto count = nodes.size();
  json::object page{{"totalCount", count},
                    {"nodes", std::move(nodes)},
                    {"pageInfo", json::object{{"hasNextPage", false}, {"endCursor", ""}}}};
  return GithubResponse::json(json::object{
      {"data", json::object{{"repository", json::object{{"pullRequests", std::move(page)}}}}}});
}

GithubResponse GithubResponse::json(const json::value& value, unsigned status) {
  GithubResponse r;
  r.status = status;
  r.body = json::serialize(value);
  return r;
}

GithubResponse GithubResponse::text(std::string body, std::string content_type) {
  GithubResponse r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

GithubResponse GithubResponse::not_found() {
  return json(
      json::object{{"message", "Not Found"}, {"documentation_url", "https://docs.github.com/rest"}},
      404);
}

GithubResponse GithubResponse::unauthorized() {
  return json(json::object{{"message", "This endpoint requires you to be authenticated."},
                           {"documentation_url", "https://docs.github.com/graphql"}},
              401);
}

GithubResponse GithubResponse::rate_limited() {
  auto r = json(json::object{{"message", "API rate limit exceeded for user ID 1."},
                             {"documentation_url", "https://docs.github.com/rest"}},
                403);
  // No requests remain, and the reset, in Unix seconds, lies in 2033, so a client comparing it
  // with today's clock sees the limit still in force.
  r.headers = {{"X-RateLimit-Limit", "5000"},
               {"X-RateLimit-Remaining", "0"},
               {"X-RateLimit-Reset", "1999999999"}};
  return r;
}

// The accept thread holds its own reference to this state. `io` is declared before the acceptor
// and the sockets because they refer to it and must be destroyed first.
struct FakeGithub::State {
  fs::path dir;
  fs::path config_dir;
  fs::path ca_file;
  // Never run: every socket call here is synchronous and blocks its own thread.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  GithubHandler handler;
  std::vector<GithubRequest> requests;
  // Kept so that the destructor can break connections whose threads are blocked in a read.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> connections;
  // Atomic because the accept loop reads it without taking the mutex.
  std::atomic<bool> stopping{false};

  // The handler is copied under the lock but called outside it, so a slow handler holds up no
  // other connection and may itself call `requests()` without deadlock. Recording comes first, so
  // requests answered with 401 are counted too.
  GithubResponse answer(const GithubRequest& request) {
    GithubHandler h;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      h = handler;
    }
    // Any non-empty value passes; the token is not compared with the one `sign_in` wrote.
    if (request.header("authorization").empty()) return GithubResponse::unauthorized();
    if (!h) return GithubResponse::not_found();
    return h(request);
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> connect;
    http::read(*socket, buffer, connect, ec);
    if (ec) return;
    auto& head = connect.get();
    // The target must be exactly "api.github.com:443"; anything else gets a 403 and the connection
    // ends.
    if (head.method() != http::verb::connect || head.target() != std::string(kApiHost) + ":443") {
      http::response<http::string_body> refused{http::status::forbidden, 11};
      refused.prepare_payload();
      http::write(*socket, refused, ec);
      return;
    }
    // Written as raw bytes: the blank line ends the reply, and what follows on the socket is the
    // TLS handshake.
    const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    asio::write(*socket, asio::buffer(established), ec);
    if (ec) return;
    asio::ssl::stream<tcp::socket&> stream(*socket, tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    // Lives outside the loop because a read may take in bytes of the next request, which the
    // following round must still find.
    beast::flat_buffer tls_buffer;
    for (;;) {
      // A parser handles a single message, so each request gets a new one. The limit of 64 MiB
      // replaces Beast's much smaller default; a larger body fails the read and ends the
      // connection.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      http::read(stream, tls_buffer, parser, ec);
      if (ec) return;
      auto message = parser.release();
      GithubRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        std::string name = util::ascii_lower(field.name_string());
        // Assignment means that the last of several headers with the same name wins.
        request.headers[name] = std::string(field.value());
      }
      request.body = message.body();
      json::error_code jec;
      auto parsed = json::parse(request.body, jec);
      if (!jec) request.json = std::move(parsed);
      GithubResponse answer_of = answer(request);
      http::response<http::string_body> response{static_cast<http::status>(answer_of.status), 11};
      response.set(http::field::content_type, answer_of.content_type);
      // `set` replaces a field of the same name, so a Content-Type among the handler's headers
      // overrides `content_type`.
      for (const auto& [name, value] : answer_of.headers) response.set(name, value);
      response.body() = std::move(answer_of.body);
      response.keep_alive(message.keep_alive());
      // Sets Content-Length from the body, so it has to follow the body's assignment.
      response.prepare_payload();
      http::write(stream, response, ec);
      if (ec || !message.keep_alive()) {
        stream.shutdown(ec);
        return;
      }
    }
  }

  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      // Checked after the accept returns, so the destructor's own wake-up connection is dropped
      // instead of served.
      if (ec || stopping) return;
      std::lock_guard lock(mutex);
      sockets.push_back(socket);
      // The captured socket pointer keeps the connection's socket alive; `this` stays valid
      // because the destructor joins these threads.
      connections.emplace_back([this, socket] { serve(socket); });
    }
  }
};

// The thread starts last, when certificates, port and listener are ready; a throw before that
// leaves no thread to join.
FakeGithub::FakeGithub(fs::path dir) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.dir = std::move(dir);
  fs::create_directories(s.dir);
  s.config_dir = s.dir / "gh-config";
  fs::create_directories(s.config_dir);
  write_file(s.config_dir / "config.yml", "git_protocol: https\nprompt: disabled\n");
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Rovedizi test CA", nullptr, nullptr, 1);
  Key leaf_key = new_key();
  // Serial 2, since the CA's own certificate has the same issuer name and already uses 1.
  Cert leaf = new_cert(leaf_key.get(), "api.github.com", ca.get(), ca_key.get(), 2);
  s.ca_file = s.dir / "ca.pem";
  write_file(s.ca_file, pem_of(ca.get()));
  const std::string chain = pem_of(leaf.get());
  const std::string key_pem = pem_of(leaf_key.get());
  s.tls.use_certificate_chain(asio::buffer(chain));
  s.tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port, read back below, so several fakes can run side by
  // side.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept_thread = std::thread([state = state_] { state->accept_loop(); });
}

FakeGithub::~FakeGithub() {
  auto& s = *state_;
  // Set before the wake-up connection; otherwise the accept loop would serve that connection and
  // block in accept again.
  s.stopping = true;
  beast::error_code ec;
  // A connection to ourselves wakes the blocking accept.
  {
    tcp::socket wake(s.io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port), ec);
  }
  // Once this thread has ended, no socket or connection thread can be added behind the cleanup
  // below.
  s.accept_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(s.mutex);
    for (auto& socket : s.sockets) {
      // Shutting the socket down makes a read blocked on it return, so its thread can finish.
      socket->shutdown(tcp::socket::shutdown_both, ec);
      socket->close(ec);
    }
    // Moved out so that the joins happen without the mutex: a connection thread may still need it
    // in `answer`, and joining under the lock would deadlock.
    connections = std::move(s.connections);
  }
  for (auto& t : connections) t.join();
  s.acceptor.close(ec);
}

// Takes effect from the next request; a call already running keeps its copy of the old handler. An
// empty handler brings back the 404 answers.
void FakeGithub::set_handler(GithubHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void FakeGithub::sign_in(const std::string& user, const std::string& token) {
  write_file(state_->config_dir / "hosts.yml", "github.com:\n    oauth_token: " + token +
                                                   "\n    user: " + user +
                                                   "\n    git_protocol: https\n");
}

void FakeGithub::sign_out() {
  std::error_code ec;
  // With the error code, signing out when no hosts.yml exists does not throw.
  fs::remove(state_->config_dir / "hosts.yml", ec);
}

std::uint16_t FakeGithub::port() const {
  return state_->port;
}

const fs::path& FakeGithub::config_dir() const {
  return state_->config_dir;
}

std::vector<std::pair<std::string, std::string>> FakeGithub::env() const {
  // The proxy address is plain http because TLS begins only inside the tunnel.
  return {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(state_->port)},
          {"SSL_CERT_FILE", state_->ca_file.string()},
          {"GH_CONFIG_DIR", state_->config_dir.string()},
          {"GH_NO_UPDATE_NOTIFIER", "1"}};
}

// The removed variables would get in the way: gh prefers a token from the environment to
// hosts.yml, NO_PROXY can bypass the proxy, and GH_HOST can select another host. The change
// affects the whole process and is not undone by the destructor.
void FakeGithub::apply_env() const {
  for (const auto& [name, value] : env()) ::setenv(name.c_str(), value.c_str(), 1);
  for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "NO_PROXY",
                           "no_proxy", "https_proxy", "GH_HOST"})
    ::unsetenv(name);
}

// Returns a copy made under the lock, so a test can walk it while more requests arrive.
std::vector<GithubRequest> FakeGithub::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeGithub::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

void FakeGithub::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace rovedizi::testing
