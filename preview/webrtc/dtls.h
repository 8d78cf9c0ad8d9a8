#pragma once

// DTLS 1.2 for one peer connection, over datagrams handed in and out by the caller (ICE does
// the sending). The certificate is a fresh ECDSA P-256 one made when the stack starts; the
// peer's certificate must have the sha-256 fingerprint its session description signalled,
// else the handshake fails (the signalling server only relays descriptions, so the
// fingerprint is what ties the DTLS peer to the device we negotiated with).
//
// Not thread-safe: the owner serialises every call (the peer connection holds a mutex).

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preview/webrtc/error.h"

namespace rovedizi::preview::webrtc {

// The certificate, its key and the SSL context every session is made from. Immutable after
// make(); safe to share between threads.
class DtlsIdentity {
 public:
  static std::expected<std::shared_ptr<const DtlsIdentity>, Error> make();
  ~DtlsIdentity();
  DtlsIdentity(const DtlsIdentity&) = delete;
  DtlsIdentity& operator=(const DtlsIdentity&) = delete;

  // The 32 bytes of the certificate's sha-256 digest.
  const std::string& fingerprint() const { return fingerprint_; }

  struct Handles;
  const Handles& handles() const { return *handles_; }

 private:
  DtlsIdentity() = default;
  std::unique_ptr<Handles> handles_;
  std::string fingerprint_;
};

// What one step of the session produced.
struct DtlsOutput {
  std::vector<std::string> datagrams;  // to send to the peer, in order
  std::vector<std::string> plaintext;  // application records received
  bool connected = false;              // the handshake finished in this step
  bool failed = false;                 // the handshake failed (a wrong fingerprint among causes)
  bool closed = false;                 // the peer sent close_notify
};

class DtlsSession {
 public:
  // `remote_fingerprint`: the 32 digest bytes the peer's certificate must have.
  DtlsSession(std::shared_ptr<const DtlsIdentity> identity, bool client,
              std::string remote_fingerprint);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // Starts the handshake (a client sends its first flight).
  DtlsOutput start();
  // One datagram from the peer.
  DtlsOutput receive(std::string_view datagram);
  // Encrypts one application record (an SCTP packet); nothing before the handshake is done.
  DtlsOutput send(std::string_view plaintext);
  // Sends close_notify.
  DtlsOutput shutdown();
  // Retransmission: how long until on_timeout() is due, nothing when no timer runs.
  std::optional<std::chrono::milliseconds> timeout() const;
  DtlsOutput on_timeout();

  bool connected() const { return connected_; }
  bool failed() const { return failed_; }

 private:
  struct Handles;
  void advance(DtlsOutput& out);
  void drain(DtlsOutput& out);
  std::unique_ptr<Handles> handles_;
  std::string remote_fingerprint_;
  bool client_;
  bool connected_ = false;
  bool failed_ = false;
  bool closed_ = false;

 public:
  // Used by the BIO and verify callbacks.
  std::vector<std::string> pending_datagrams_;
  const std::string& remote_fingerprint() const { return remote_fingerprint_; }
};

}  // namespace rovedizi::preview::webrtc
