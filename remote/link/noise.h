#pragma once

// The Noise handshakes of the link: Noise_IK_25519_ChaChaPoly_BLAKE2s (a paired device
// resumes) and Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s (a device pairs, keyed by the offer's
// PSK), and the transport state they end in. Values owned by one task; no locks.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/link/crypto.h"
#include "remote/link/errors.h"

namespace rovedizi::remote_link::noise {

inline constexpr std::string_view kResumeProtocol = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kPairProtocol = "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kMaxMessage = 65535;

class CipherState {
 public:
  void initialize(const Key32& key) {
    key_ = key;
    has_key_ = true;
    nonce_ = 0;
  }
  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }
  // Appends to `out`; with no key the text is copied unchanged.
  std::expected<void, LinkError> encrypt(std::string_view ad, std::string_view plaintext,
                                         std::string& out);
  std::expected<void, LinkError> decrypt(std::string_view ad, std::string_view ciphertext,
                                         std::string& out);
  void rekey();
  // The fragment path without extra copies: a header byte and the data behind it sealed
  // straight into `out` (tag last); and a ciphertext opened into its first byte and the rest.
  std::expected<void, LinkError> encrypt_split(char head, std::string_view rest, char* out);
  std::expected<void, LinkError> decrypt_split(std::string_view ciphertext, char* head, char* rest);

 private:
  Key32 key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

// What a test may fix beside the keys: the prologue and the ephemeral private key.
struct TestHook {
  std::string prologue;
  std::optional<Key32> ephemeral;
};

class HandshakeState {
 public:
  enum class Pattern { IK, XXpsk3 };

  HandshakeState(Pattern pattern, bool initiator, const Key32& local_private,
                 std::optional<Key32> remote_static, std::optional<Key32> psk, TestHook hook = {});
  // The same with the static key imported once by its owner (a host answers many handshakes).
  HandshakeState(Pattern pattern, bool initiator, std::shared_ptr<const X25519Key> local,
                 std::optional<Key32> remote_static, std::optional<Key32> psk, TestHook hook = {});

  // The next message with `payload`; the Noise case on failure.
  std::expected<std::string, LinkError> write_message(std::string_view payload);
  // The payload of the peer's next message.
  std::expected<std::string, LinkError> read_message(std::string_view message);

  bool finished() const;
  bool initiator() const { return initiator_; }
  const std::optional<Key32>& remote_static() const { return rs_; }
  std::string_view handshake_hash() const { return as_view(h_); }
  // A pairing initiator that took the host key from a link checks it on the second message.
  std::optional<Key32> expected_remote;

  // Split: the initiator's sending and the responder's sending cipher states.
  std::pair<CipherState, CipherState> split() const;

 private:
  void mix_hash(std::string_view data);
  void mix_key(std::string_view ikm);
  void mix_key_and_hash(std::string_view ikm);
  std::expected<void, LinkError> encrypt_and_hash(std::string_view plaintext, std::string& out);
  std::expected<void, LinkError> decrypt_and_hash(std::string_view ciphertext, std::string& out);
  std::expected<void, LinkError> dh_mix(const X25519Key& own, const Key32& peer);
  const std::vector<std::vector<std::string_view>>& messages() const;

  Pattern pattern_;
  bool initiator_;
  std::shared_ptr<const X25519Key> s_;
  Key32 s_pub_{};
  std::shared_ptr<const X25519Key> e_;
  Key32 e_pub_{};
  std::optional<Key32> fixed_e_;
  std::optional<Key32> rs_;
  std::optional<Key32> re_;
  std::optional<Key32> psk_;
  Key32 ck_{};
  Key32 h_{};
  CipherState cipher_;
  std::size_t step_ = 0;
  bool failed_ = false;
};

// The link's transport: one cipher state per direction, the byte counts since the last rekey,
// the reassembly buffer of the incoming message and the buffer outgoing fragments are sealed
// into (kept for the link's life, so sending allocates nothing per message).
struct LinkTransport {
  static constexpr std::size_t kReassemblyLimit = 16 * 1024 * 1024;
  static constexpr std::uint64_t kRekeyThreshold = 1ull << 30;

  std::string reassembly;
  std::string sealing;
  std::size_t reassembly_limit = kReassemblyLimit;
  CipherState send;
  CipherState receive;
  bool initiator = false;
  Key32 remote_static{};
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t rekey_threshold = kRekeyThreshold;
};

HandshakeState resume_responder(const Key32& host_private);
HandshakeState resume_responder(std::shared_ptr<const X25519Key> host);
HandshakeState pairing_responder(std::shared_ptr<const X25519Key> host, const Key32& psk);
HandshakeState resume_initiator(const Key32& device_private, const Key32& host_public);
// The same with the device's key imported once by its owner.
HandshakeState resume_initiator(std::shared_ptr<const X25519Key> device, const Key32& host_public);
HandshakeState pairing_initiator(std::shared_ptr<const X25519Key> device, const Key32& psk,
                                 std::optional<Key32> expected_host);
HandshakeState pairing_responder(const Key32& host_private, const Key32& psk);
HandshakeState pairing_initiator(const Key32& device_private, const Key32& psk,
                                 std::optional<Key32> expected_host);

// Writes the next message with an empty payload.
std::expected<std::string, LinkError> write_handshake(HandshakeState& state);
// Refuses a message of 65,536 bytes or more, then reads it; checks the expected host key.
std::expected<std::string, LinkError> read_handshake(HandshakeState& state,
                                                     std::string_view message);
std::expected<LinkTransport, LinkError> into_transport(const HandshakeState& state);

}  // namespace rovedizi::remote_link::noise
