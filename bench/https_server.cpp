/*
 * Runs a TLS server on the loopback address, with certificates it makes itself. The constructor
 * writes a CA and a server certificate to a folder, loads the latter into the TLS context, binds
 * the listener, and only then starts the threads that run the shared `io_context`. An accept loop
 * gives each connection a coroutine of its own, which reads requests and answers them through the
 * caller's handler until the peer stops or an error occurs. All of that state sits in `Impl`,
 * where the two counters are atomic because several threads update them.
 */
#include "bench/https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace rovedizi::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Completion errors come back as the first tuple element instead of being thrown, so a client that
// disconnects ends its coroutine with a plain `co_return`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("bench https server: ") + what);
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The context carries both certificates because some values are computed from them: "hash" digests
// the subject's public key and "keyid:always" copies the issuer's key identifier. The subject's
// key must therefore be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension failed");
  // `X509_add_ext` stores a copy, so `ext` is still owned here and has to be freed; -1 appends it
  // at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`: the CA's own when `issuer` is null, else one for IP 127.0.0.1.
Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate allocation failed");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, which tolerates a small clock difference, and ends two
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate names itself, so its subject name must already be filled in
  // when it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above. The call
  // returns the signature's length, hence the test for more than 0.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

// Writes `cert` if it is given, otherwise `key`; callers pass null for the other one.
void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  check(bio != nullptr, "could not write a PEM file");
  const bool ok =
      cert ? PEM_write_bio_X509(bio, cert) == 1
           : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Freed before the check, so a failed write throws without leaking the BIO.
  BIO_free(bio);
  check(ok, "could not write a PEM file");
}

// A P-256 CA (ca.pem) and a certificate for IP 127.0.0.1 signed by it (server.pem, server.key).
void make_certificates(const fs::path& folder) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "key generation failed");
  Cert ca = new_cert(ca_key.get(), "rovedizi bench CA", nullptr, nullptr, 1);
  Cert server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
  write_pem(folder / "ca.pem", ca.get(), nullptr);
  write_pem(folder / "server.pem", server.get(), nullptr);
  write_pem(folder / "server.key", nullptr, server_key.get());
}

}  // namespace

struct HttpsServer::Impl {
  fs::path folder;
  HttpsHandler handler;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> requests{0};
  std::uint16_t port = 0;

  // Serves one connection, a request at a time. The handler runs inline on an `io_context` thread,
  // so a slow one occupies that thread until it returns.
  asio::awaitable<void> session(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (handshake_ec) co_return;
    // Lives outside the loop because a read may take in bytes of the following request, which the
    // next `async_read` needs.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [read_ec, read] = co_await http::async_read(stream, buffer, request, kTuple);
      if (read_ec) co_return;
      ++requests;
      const auto authorization = request[http::field::authorization];
      // The arguments are views into `request`, valid only during the call; a missing
      // Authorization header arrives as an empty view.
      HttpsReply reply =
          handler(std::string_view(request.method_string()), std::string_view(request.target()),
                  std::string_view(authorization.data(), authorization.size()), request.body());
      http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                                 request.version()};
      response.set(http::field::content_type, "application/json");
      response.body() = std::move(reply.body);
      response.keep_alive(request.keep_alive());
      // Derives Content-Length from the body, so it has to follow the body's assignment.
      response.prepare_payload();
      auto [write_ec, written] = co_await http::async_write(stream, response, kTuple);
      if (write_ec || !request.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Counted before the TLS handshake, so a connection whose handshake fails is included.
      ++connections;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

HttpsServer::HttpsServer(fs::path folder, HttpsHandler handler, int threads)
    : impl_(std::make_unique<Impl>()) {
  fs::create_directories(folder);
  make_certificates(folder);
  impl_->folder = folder;
  impl_->handler = std::move(handler);
  impl_->tls.use_certificate_chain_file((folder / "server.pem").string());
  impl_->tls.use_private_key_file((folder / "server.key").string(), ssl::context::pem);
  // Port 0 lets the system pick a free port, which is read back from the acceptor after the bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(256);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the threads start: `run()` returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

// `stop()` makes each `run()` return without waiting for open connections, though a handler
// already running finishes first. The joins must precede the release of `impl_`, which the threads
// use.
HttpsServer::~HttpsServer() {
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
}

std::string HttpsServer::url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}
fs::path HttpsServer::ca_file() const {
  return impl_->folder / "ca.pem";
}
std::uint64_t HttpsServer::connections() const {
  return impl_->connections.load();
}
std::uint64_t HttpsServer::requests() const {
  return impl_->requests.load();
}

}  // namespace rovedizi::bench
