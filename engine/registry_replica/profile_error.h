#pragma once

// `ProfileError`: why the registry replica's profile files could not be used (the local profile
// file, the legacy uploads cache and its owner file), and `RecordFault`, what is wrong with the
// content of one such file or of the local import's marker. Each case has its fixed text; paths and
// field names travel in fields. Pure and thread-safe.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/json_read.h"

namespace rovedizi::registry_replica {

// What is wrong with a stored record's text.
struct RecordFault {
  enum class Kind {
    NotJson,             // the JSON reader's own error (`syntax`)
    MissingField,        // "missing field `<field>`"
    RepeatedField,       // "duplicate field `<field>`"
    WrongType,           // "invalid type for `<field>`": the field holds no value of its type
    OwnerWrongLength,    // "invalid length <count>, expected struct LegacyUploadsOwner with 2
                         // elements"
    OwnerNotRecord,      // "expected struct LegacyUploadsOwner"
    ProfileWrongLength,  // "invalid length <count>, expected struct LocalProfileFile with 1
                         // element"
    ProfileNotRecord,    // "invalid type: expected struct LocalProfileFile"
    IdNotText,           // "invalid type: expected a formatted UUID string"
    IdNotUuid,           // "UUID parsing failed: not a UUID"
    IdNil,               // "id must not be nil"
    MarkerNotRecord,     // "the marker is not an object"
    EntryNotRecord,      // "an import entry is not an object"
  };
  Kind kind = Kind::NotJson;
  std::string field;                // MissingField, RepeatedField, WrongType
  std::size_t count = 0;            // the wrong lengths
  util::JsonReadError syntax = {};  // NotJson
};

std::string to_string(const RecordFault& fault);

// The JSON value of a stored record's text: the reader's own error when it is no JSON, and
// RepeatedField when its top-level object gives one of `members` twice. Other keys may repeat
// anywhere, since the record skips them whatever they hold.
std::expected<boost::json::value, RecordFault> parse_record_text(
    std::string_view text, std::initializer_list<std::string_view> members);

struct ProfileError {
  enum class Kind {
    OwnerInvalid,        // "invalid legacy uploads owner <path>: <fault>"
    UploadsNotAFolder,   // "invalid legacy uploads cache <path>: expected a directory"
    ProfileInvalid,      // "invalid local profile <path>: <fault>"
    ProfileDisappeared,  // "local profile disappeared during creation"
    SyncedIdentityGone,  // "captured synced session no longer exposes its user identity"
  };
  Kind kind = Kind::ProfileInvalid;
  std::string path;
  RecordFault fault;  // OwnerInvalid, ProfileInvalid
};

std::string to_string(const ProfileError& error);

}  // namespace rovedizi::registry_replica
