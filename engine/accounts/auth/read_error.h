#pragma once

// `ReadError`: why an edge reply or the runner key could not be read. A reply names which reply
// and which field failed and keeps the JSON reader's error; the runner key's cases say what the
// document lacks. Each case's text is written only by `to_string`.

#include <string>
#include <variant>

#include "util/json_error.h"
#include "util/json_read.h"

namespace rovedizi::auth {

struct ReadError {
  enum class Case {
    Reply,                 // a reply's JSON or one of its fields: the reader's own message
    NotPkcs8,              // "not a PKCS#8 document"
    VersionOne,            // "a version 1 document carries no public key"
    UnknownVersion,        // "unknown PKCS#8 version"
    NoAlgorithm,           // "no algorithm"
    NotEd25519,            // "not an Ed25519 key"
    NoPrivateKey,          // "no private key"
    MalformedPrivateKey,   // "malformed Ed25519 private key"
    MalformedDocument,     // "malformed PKCS#8 document"
    MalformedPublicKey,    // "malformed public key"
    NoPublicKey,           // "no public key"
    UnreadablePrivateKey,  // "unreadable private key"
    KeyMismatch,           // "the public key does not match the private key"
  };
  // The reply a Reply case could not read.
  enum class Reply { None, Tokens, RunnerToken, Exchange, Orgs, CreatedOrg };
  // The reader's error: the text's (it is no JSON) or a field's.
  using Json = std::variant<std::monostate, util::JsonReadError, util::JsonError>;

  Case what = Case::Reply;
  Reply reply = Reply::None;
  std::string field;  // the member that failed; empty for the reply's text or shape
  Json json;

  static ReadError of(Case what) { return ReadError{what, Reply::None, {}, {}}; }
  static ReadError unparsed(Reply reply, util::JsonReadError error) {
    return ReadError{Case::Reply, reply, {}, std::move(error)};
  }
  static ReadError in_field(Reply reply, std::string field, util::JsonError error) {
    return ReadError{Case::Reply, reply, std::move(field), std::move(error)};
  }
};

std::string to_string(const ReadError& error);

}  // namespace rovedizi::auth
