#include "remote/link/noise.h"

#include <openssl/rand.h>

#include <cstring>

namespace rovedizi::remote_link::noise {
namespace {

constexpr std::uint64_t kMaxNonce = ~0ull;

std::string_view view(const Key32& k) {
  return as_view(k);
}

// HKDF of the Noise framework over HMAC-BLAKE2s.
void hkdf(const Key32& ck, std::string_view ikm, Key32& out1, Key32& out2, Key32* out3) {
  const Key32 temp = hmac_blake2s(ck, {ikm});
  const char one = 1;
  const char two = 2;
  const char three = 3;
  out1 = hmac_blake2s(temp, {std::string_view(&one, 1)});
  out2 = hmac_blake2s(temp, {view(out1), std::string_view(&two, 1)});
  if (out3) *out3 = hmac_blake2s(temp, {view(out2), std::string_view(&three, 1)});
}

}  // namespace

std::expected<void, LinkError> CipherState::encrypt(std::string_view ad, std::string_view plaintext,
                                                    std::string& out) {
  if (!has_key_) {
    out.append(plaintext);
    return {};
  }
  if (nonce_ == kMaxNonce) return std::unexpected(LinkError::noise("nonce exhausted"));
  if (!chacha_seal(key_, nonce_, ad, plaintext, out)) {
    return std::unexpected(LinkError::noise("encrypt error"));
  }
  ++nonce_;
  return {};
}

std::expected<void, LinkError> CipherState::decrypt(std::string_view ad,
                                                    std::string_view ciphertext, std::string& out) {
  if (!has_key_) {
    out.append(ciphertext);
    return {};
  }
  if (nonce_ == kMaxNonce) return std::unexpected(LinkError::noise("nonce exhausted"));
  if (!chacha_open(key_, nonce_, ad, ciphertext, out)) {
    return std::unexpected(LinkError::noise("decrypt error"));
  }
  ++nonce_;
  return {};
}

std::expected<void, LinkError> CipherState::encrypt_split(char head, std::string_view rest,
                                                          char* out) {
  if (nonce_ == kMaxNonce) return std::unexpected(LinkError::noise("nonce exhausted"));
  if (!chacha_seal_split(key_, nonce_, head, rest, out)) {
    return std::unexpected(LinkError::noise("encrypt error"));
  }
  ++nonce_;
  return {};
}

std::expected<void, LinkError> CipherState::decrypt_split(std::string_view ciphertext, char* head,
                                                          char* rest) {
  if (nonce_ == kMaxNonce) return std::unexpected(LinkError::noise("nonce exhausted"));
  if (!chacha_open_split(key_, nonce_, ciphertext, head, rest)) {
    return std::unexpected(LinkError::noise("decrypt error"));
  }
  ++nonce_;
  return {};
}

void CipherState::rekey() {
  const std::string zeros(32, '\0');
  std::string out;
  chacha_seal(key_, kMaxNonce, {}, zeros, out);
  std::memcpy(key_.data(), out.data(), 32);
}

HandshakeState::HandshakeState(Pattern pattern, bool initiator, const Key32& local_private,
                               std::optional<Key32> remote_static, std::optional<Key32> psk,
                               TestHook hook)
    : HandshakeState(pattern, initiator, std::make_shared<const X25519Key>(local_private),
                     remote_static, psk, std::move(hook)) {}

HandshakeState::HandshakeState(Pattern pattern, bool initiator,
                               std::shared_ptr<const X25519Key> local,
                               std::optional<Key32> remote_static, std::optional<Key32> psk,
                               TestHook hook)
    : pattern_(pattern),
      initiator_(initiator),
      s_(std::move(local)),
      s_pub_(s_->public_key()),
      fixed_e_(hook.ephemeral),
      rs_(remote_static),
      psk_(psk) {
  const std::string_view name = pattern == Pattern::IK ? kResumeProtocol : kPairProtocol;
  if (name.size() <= 32) {
    h_.fill(0);
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = hash_parts({name});
  }
  ck_ = h_;
  mix_hash(hook.prologue);
  // IK's pre-message: the responder's static key.
  if (pattern == Pattern::IK) mix_hash(initiator ? view(rs_.value_or(Key32{})) : view(s_pub_));
}

const std::vector<std::vector<std::string_view>>& HandshakeState::messages() const {
  static const std::vector<std::vector<std::string_view>> ik = {{"e", "es", "s", "ss"},
                                                                {"e", "ee", "se"}};
  static const std::vector<std::vector<std::string_view>> xx = {
      {"e"}, {"e", "ee", "s", "es"}, {"s", "se", "psk"}};
  return pattern_ == Pattern::IK ? ik : xx;
}

bool HandshakeState::finished() const {
  return !failed_ && step_ == messages().size();
}

void HandshakeState::mix_hash(std::string_view data) {
  h_ = hash_parts({view(h_), data});
}

void HandshakeState::mix_key(std::string_view ikm) {
  Key32 k;
  hkdf(ck_, ikm, ck_, k, nullptr);
  cipher_.initialize(k);
}

void HandshakeState::mix_key_and_hash(std::string_view ikm) {
  Key32 temp_h;
  Key32 temp_k;
  Key32 ck;
  hkdf(ck_, ikm, ck, temp_h, &temp_k);
  ck_ = ck;
  mix_hash(view(temp_h));
  cipher_.initialize(temp_k);
}

std::expected<void, LinkError> HandshakeState::encrypt_and_hash(std::string_view plaintext,
                                                                std::string& out) {
  const std::size_t start = out.size();
  auto done = cipher_.encrypt(view(h_), plaintext, out);
  if (!done) return done;
  mix_hash(std::string_view(out).substr(start));
  return {};
}

std::expected<void, LinkError> HandshakeState::decrypt_and_hash(std::string_view ciphertext,
                                                                std::string& out) {
  auto done = cipher_.decrypt(view(h_), ciphertext, out);
  if (!done) return done;
  mix_hash(ciphertext);
  return {};
}

std::expected<void, LinkError> HandshakeState::dh_mix(const X25519Key& own, const Key32& peer) {
  auto shared = own.dh(peer);
  if (!shared) return std::unexpected(LinkError::noise("dh error"));
  mix_key(view(*shared));
  return {};
}

std::expected<std::string, LinkError> HandshakeState::write_message(std::string_view payload) {
  // Even steps are the initiator's.
  if (failed_ || step_ >= messages().size() || ((step_ % 2 == 0) != initiator_)) {
    return std::unexpected(LinkError::noise("state error"));
  }
  std::string out;
  auto fail = [&](LinkError e) -> std::expected<std::string, LinkError> {
    failed_ = true;
    return std::unexpected(std::move(e));
  };
  for (std::string_view token : messages()[step_]) {
    if (token == "e") {
      if (fixed_e_) {
        e_ = std::make_shared<const X25519Key>(*fixed_e_);
      } else {
        Key32 fresh{};
        if (RAND_bytes(fresh.data(), 32) != 1) return fail(LinkError::noise("RNG error"));
        e_ = std::make_shared<const X25519Key>(fresh);
      }
      e_pub_ = e_->public_key();
      out.append(view(e_pub_));
      mix_hash(view(e_pub_));
      if (psk_) mix_key(view(e_pub_));
    } else if (token == "s") {
      auto done = encrypt_and_hash(view(s_pub_), out);
      if (!done) return fail(done.error());
    } else if (token == "psk") {
      mix_key_and_hash(view(psk_.value_or(Key32{})));
    } else {
      // ee, es, se, ss: the first letter is the initiator's key, the second the responder's.
      const char own = initiator_ ? token[0] : token[1];
      const char peer = initiator_ ? token[1] : token[0];
      const X25519Key& a = own == 'e' ? *e_ : *s_;
      if (!(peer == 'e' ? re_ : rs_)) return fail(LinkError::noise("state error"));
      const Key32& b = peer == 'e' ? *re_ : *rs_;
      auto done = dh_mix(a, b);
      if (!done) return fail(done.error());
    }
  }
  auto done = encrypt_and_hash(payload, out);
  if (!done) return fail(done.error());
  ++step_;
  return out;
}

std::expected<std::string, LinkError> HandshakeState::read_message(std::string_view message) {
  if (failed_ || step_ >= messages().size() || ((step_ % 2 == 0) == initiator_)) {
    return std::unexpected(LinkError::noise("state error"));
  }
  auto fail = [&](LinkError e) -> std::expected<std::string, LinkError> {
    failed_ = true;
    return std::unexpected(std::move(e));
  };
  std::size_t at = 0;
  for (std::string_view token : messages()[step_]) {
    if (token == "e") {
      if (message.size() - at < 32) return fail(LinkError::noise("decrypt error"));
      re_ = key_from(message.substr(at, 32));
      at += 32;
      mix_hash(view(*re_));
      if (psk_) mix_key(view(*re_));
    } else if (token == "s") {
      const std::size_t len = cipher_.has_key() ? 48 : 32;
      if (message.size() - at < len) return fail(LinkError::noise("decrypt error"));
      std::string plain;
      auto done = decrypt_and_hash(message.substr(at, len), plain);
      if (!done) return fail(done.error());
      at += len;
      rs_ = key_from(plain);
    } else if (token == "psk") {
      mix_key_and_hash(view(psk_.value_or(Key32{})));
    } else {
      const char own = initiator_ ? token[0] : token[1];
      const char peer = initiator_ ? token[1] : token[0];
      const X25519Key& a = own == 'e' ? *e_ : *s_;
      if (!(peer == 'e' ? re_ : rs_)) return fail(LinkError::noise("state error"));
      const Key32& b = peer == 'e' ? *re_ : *rs_;
      auto done = dh_mix(a, b);
      if (!done) return fail(done.error());
    }
  }
  std::string payload;
  auto done = decrypt_and_hash(message.substr(at), payload);
  if (!done) return fail(done.error());
  ++step_;
  return payload;
}

std::pair<CipherState, CipherState> HandshakeState::split() const {
  Key32 k1;
  Key32 k2;
  hkdf(ck_, {}, k1, k2, nullptr);
  CipherState c1;
  CipherState c2;
  c1.initialize(k1);
  c2.initialize(k2);
  return {c1, c2};
}

HandshakeState resume_responder(const Key32& host_private) {
  return HandshakeState(HandshakeState::Pattern::IK, false, host_private, std::nullopt,
                        std::nullopt);
}

HandshakeState resume_initiator(const Key32& device_private, const Key32& host_public) {
  return HandshakeState(HandshakeState::Pattern::IK, true, device_private, host_public,
                        std::nullopt);
}

HandshakeState resume_responder(std::shared_ptr<const X25519Key> host) {
  return HandshakeState(HandshakeState::Pattern::IK, false, std::move(host), std::nullopt,
                        std::nullopt);
}

HandshakeState pairing_responder(std::shared_ptr<const X25519Key> host, const Key32& psk) {
  return HandshakeState(HandshakeState::Pattern::XXpsk3, false, std::move(host), std::nullopt, psk);
}

HandshakeState pairing_responder(const Key32& host_private, const Key32& psk) {
  return HandshakeState(HandshakeState::Pattern::XXpsk3, false, host_private, std::nullopt, psk);
}

HandshakeState pairing_initiator(const Key32& device_private, const Key32& psk,
                                 std::optional<Key32> expected_host) {
  return pairing_initiator(std::make_shared<const X25519Key>(device_private), psk, expected_host);
}

HandshakeState resume_initiator(std::shared_ptr<const X25519Key> device, const Key32& host_public) {
  return HandshakeState(HandshakeState::Pattern::IK, true, std::move(device), host_public,
                        std::nullopt);
}

HandshakeState pairing_initiator(std::shared_ptr<const X25519Key> device, const Key32& psk,
                                 std::optional<Key32> expected_host) {
  HandshakeState state(HandshakeState::Pattern::XXpsk3, true, std::move(device), std::nullopt, psk);
  state.expected_remote = expected_host;
  return state;
}

std::expected<std::string, LinkError> write_handshake(HandshakeState& state) {
  auto out = state.write_message({});
  if (out && out->size() > kMaxMessage)
    return std::unexpected(LinkError::noise("message too long"));
  return out;
}

std::expected<std::string, LinkError> read_handshake(HandshakeState& state,
                                                     std::string_view message) {
  if (message.size() > kMaxMessage) return std::unexpected(LinkError::too_large(kMaxMessage));
  auto payload = state.read_message(message);
  if (!payload) return payload;
  if (state.expected_remote && state.remote_static() &&
      *state.expected_remote != *state.remote_static()) {
    return std::unexpected(LinkError::of(LinkError::Kind::HostKeyMismatch));
  }
  return payload;
}

std::expected<LinkTransport, LinkError> into_transport(const HandshakeState& state) {
  if (!state.finished()) return std::unexpected(LinkError::noise("state error"));
  if (!state.remote_static()) return std::unexpected(LinkError::frame("no remote static key"));
  auto [c1, c2] = state.split();
  LinkTransport t;
  t.initiator = state.initiator();
  t.send = state.initiator() ? c1 : c2;
  t.receive = state.initiator() ? c2 : c1;
  t.remote_static = *state.remote_static();
  return t;
}

}  // namespace rovedizi::remote_link::noise
