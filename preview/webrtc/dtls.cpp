/*
 * Runs DTLS 1.2 through OpenSSL without touching a socket. An identity makes one key, self-signed
 * certificate and context, from which sessions are created. Received datagrams go into a memory
 * BIO, advance() moves the handshake or reads plaintext, and whatever OpenSSL writes gathers in
 * pending_datagrams_ until drain() hands it to the caller in a DtlsOutput. The caller must send
 * those datagrams and, while the handshake lasts, call on_timeout() when timeout() runs out. The
 * peer is accepted by the SHA-256 fingerprint of its certificate.
 */
#include "preview/webrtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace rovedizi::preview::webrtc {

// Room for the DTLS, UDP and IP headers below a 1,280-byte path.
constexpr long kDtlsMtu = 1200;

struct DtlsIdentity::Handles {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  SSL_CTX* context = nullptr;
  // OpenSSL's free functions accept null, so this also cleans up when make() returns early with
  // only some handles set.
  ~Handles() {
    SSL_CTX_free(context);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

struct DtlsSession::Handles {
  SSL* ssl = nullptr;
  BIO* in = nullptr;  // owned by ssl
  ~Handles() { SSL_free(ssl); }
};

namespace {

// The slot under which an SSL keeps its DtlsSession. It is allocated once per process, so the
// constructor and the verify callback use the same one.
int session_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Gives the raw 32 digest bytes, not hex text, so the remote fingerprint must be in raw form too;
// empty when hashing fails.
std::string digest_of(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return {};
  return std::string(reinterpret_cast<char*>(digest), size);
}

// The peer's certificate is self-signed: the chain is not what we trust, the fingerprint is.
int verify_peer(int /*preverified*/, X509_STORE_CTX* store) {
  // Depth 0 is the peer's own certificate, the one the fingerprint names; other depths pass
  // without deciding anything. Returning 0 ends the handshake.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* session = static_cast<DtlsSession*>(SSL_get_ex_data(ssl, session_index()));
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  if (session == nullptr || certificate == nullptr) return 0;
  return digest_of(certificate) == session->remote_fingerprint() ? 1 : 0;
}

// The outgoing side of a session: every write is one datagram, kept for the owner to send.
BIO_METHOD* datagram_method() {
  // Built on first use and shared by all sessions; what differs per session is the pointer that
  // BIO_get_data returns.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "preview dtls out");
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
      auto* session = static_cast<DtlsSession*>(BIO_get_data(bio));
      session->pending_datagrams_.emplace_back(data, static_cast<std::size_t>(size));
      return size;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long {
      switch (command) {
        // OpenSSL flushes after each handshake flight and takes anything but success as a failed
        // write, though nothing is buffered here.
        case BIO_CTRL_FLUSH:
          return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
          return kDtlsMtu;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING:
          return 0;
        default:
          return 0;
      }
    });
    BIO_meth_set_create(m, [](BIO* bio) -> int {
      // A BIO not marked as initialised refuses writes.
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

DtlsIdentity::~DtlsIdentity() = default;

std::expected<std::shared_ptr<const DtlsIdentity>, Error> DtlsIdentity::make() {
  auto handles = std::make_unique<Handles>();
  handles->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  handles->certificate = X509_new();
  if (handles->key == nullptr || handles->certificate == nullptr) {
    return std::unexpected(Error::DriverStopped);
  }
  X509* certificate = handles->certificate;
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(certificate, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 63 bits: a first byte of 0xff becomes 0x7f, and
  // the encoded integer needs no extra zero byte in front.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Valid from a day ago, so a peer whose clock runs somewhat behind does not see a certificate
  // from the future, until 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("rovedizi"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_set_pubkey(certificate, handles->key);
  // Signing comes after every field is set, because the signature covers them all.
  if (X509_sign(certificate, handles->key, EVP_sha256()) == 0) {
    return std::unexpected(Error::DriverStopped);
  }

  SSL_CTX* context = SSL_CTX_new(DTLS_method());
  handles->context = context;
  if (context == nullptr) return std::unexpected(Error::DriverStopped);
  SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(context,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305");
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, handles->key);
  // As server, the first flag requests a client certificate and the second refuses a client that
  // sends none, so both roles have a certificate to hold to a fingerprint.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  // The path MTU is not asked of the BIO; each session sets it instead.
  SSL_CTX_set_options(context, SSL_OP_NO_QUERY_MTU);
  SSL_CTX_set_read_ahead(context, 1);

  auto identity = std::shared_ptr<DtlsIdentity>(new DtlsIdentity());
  identity->fingerprint_ = digest_of(certificate);
  identity->handles_ = std::move(handles);
  return identity;
}

DtlsSession::DtlsSession(std::shared_ptr<const DtlsIdentity> identity, bool client,
                         std::string remote_fingerprint)
    : handles_(std::make_unique<Handles>()),
      remote_fingerprint_(std::move(remote_fingerprint)),
      client_(client) {
  // SSL_new takes its own reference to the context, so the session can outlive the identity passed
  // in.
  SSL* ssl = SSL_new(identity->handles().context);
  handles_->ssl = ssl;
  // OpenSSL now holds this object's address, here and in the outgoing BIO, so a session must stay
  // where it was built.
  SSL_set_ex_data(ssl, session_index(), this);
  BIO* in = BIO_new(BIO_s_mem());
  // Empty input then reads as "try again", which advance() sees as SSL_ERROR_WANT_READ, and not as
  // the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  BIO* out = BIO_new(datagram_method());
  BIO_set_data(out, this);
  SSL_set_bio(ssl, in, out);
  handles_->in = in;
  SSL_set_mtu(ssl, kDtlsMtu);
  DTLS_set_link_mtu(ssl, kDtlsMtu);
  if (client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
}

DtlsSession::~DtlsSession() = default;

void DtlsSession::drain(DtlsOutput& out) {
  for (auto& datagram : pending_datagrams_) out.datagrams.push_back(std::move(datagram));
  pending_datagrams_.clear();
}

// Carries the session as far as the input allows. A handshake that completes falls through to the
// read loop, since application data may already be waiting; a failed or closed session does
// nothing.
void DtlsSession::advance(DtlsOutput& out) {
  SSL* ssl = handles_->ssl;
  if (failed_ || closed_) return;
  if (!connected_) {
    int result = SSL_do_handshake(ssl);
    if (result == 1) {
      // The verify callback already held the certificate to the fingerprint; check the one the
      // session settled on once more, so no path around the callback connects.
      X509* peer = SSL_get1_peer_certificate(ssl);
      bool matches = peer != nullptr && digest_of(peer) == remote_fingerprint_;
      X509_free(peer);
      if (!matches) {
        failed_ = true;
        out.failed = true;
        drain(out);
        return;
      }
      connected_ = true;
      out.connected = true;
    } else {
      int error = SSL_get_error(ssl, result);
      // Wanting more input is the normal result between flights; other errors are final. Either
      // way the drain below sends what was written, be it a flight or an alert.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        failed_ = true;
        out.failed = true;
        // The error queue belongs to the thread, and a leftover entry would make a later
        // SSL_get_error, even for another session, report a failure.
        ERR_clear_error();
      }
      drain(out);
      return;
    }
  }
  // 16,384 bytes is the largest plaintext of a record, so one read takes a whole record and each
  // entry in plaintext is one record.
  char buffer[16384];
  for (;;) {
    int size = SSL_read(ssl, buffer, sizeof buffer);
    if (size > 0) {
      out.plaintext.emplace_back(buffer, static_cast<std::size_t>(size));
      continue;
    }
    int error = SSL_get_error(ssl, size);
    // The peer's close_notify. Other read errors also end the session as closed; failed is kept
    // for the handshake.
    if (error == SSL_ERROR_ZERO_RETURN) {
      closed_ = true;
      out.closed = true;
    } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      closed_ = true;
      out.closed = true;
    }
    ERR_clear_error();
    break;
  }
  drain(out);
}

DtlsOutput DtlsSession::start() {
  DtlsOutput out;
  // A server has nothing to say until the client's first datagram arrives, so its output is empty.
  if (client_) advance(out);
  return out;
}

DtlsOutput DtlsSession::receive(std::string_view datagram) {
  DtlsOutput out;
  // The memory BIO keeps no boundaries between writes, so each datagram is worked through before
  // the next goes in.
  BIO_write(handles_->in, datagram.data(), static_cast<int>(datagram.size()));
  advance(out);
  return out;
}

DtlsOutput DtlsSession::send(std::string_view plaintext) {
  DtlsOutput out;
  // Plaintext offered before the handshake completes or after closing is dropped, and the output
  // is empty.
  if (!connected_ || closed_) return out;
  if (SSL_write(handles_->ssl, plaintext.data(), static_cast<int>(plaintext.size())) <= 0) {
    ERR_clear_error();
  }
  drain(out);
  return out;
}

DtlsOutput DtlsSession::shutdown() {
  DtlsOutput out;
  if (connected_ && !closed_) {
    // Writes our close_notify without waiting for the peer's; closed_ then keeps a second call
    // from writing another.
    SSL_shutdown(handles_->ssl);
    ERR_clear_error();
    closed_ = true;
  }
  drain(out);
  return out;
}

// How long the caller may wait before on_timeout(); nullopt means no timer is needed. A remainder
// of 1 s and 500,000 µs gives 1,500 ms, and fractions of a millisecond are cut off.
std::optional<std::chrono::milliseconds> DtlsSession::timeout() const {
  if (connected_ || failed_) return std::nullopt;
  timeval left{};
  if (DTLSv1_get_timeout(handles_->ssl, &left) != 1) return std::nullopt;
  return std::chrono::milliseconds(left.tv_sec * 1000 + left.tv_usec / 1000);
}

DtlsOutput DtlsSession::on_timeout() {
  DtlsOutput out;
  if (!connected_ && !failed_) {
    // Sends the last flight again if its timer has run out. A call that comes early returns 0 and
    // writes nothing; a negative result means OpenSSL has given up, which ends the handshake as
    // failed.
    if (DTLSv1_handle_timeout(handles_->ssl) < 0) {
      failed_ = true;
      out.failed = true;
      ERR_clear_error();
    }
  }
  drain(out);
  return out;
}

}  // namespace rovedizi::preview::webrtc
