/*
 * Turns faults in stored profile records into their fixed texts and reads record text into JSON.
 * `parse_record_text` reports only bad syntax and repeated members; judging the shape of the value
 * is left to its caller. A profile error that carries a fault puts the file's path in front of
 * that fault's own text.
 */
#include "engine/registry_replica/profile_error.h"

#include "util/json_depth.h"
#include "util/json_repeated_keys.h"

namespace rovedizi::registry_replica {

std::string to_string(const RecordFault& fault) {
  using Kind = RecordFault::Kind;
  switch (fault.kind) {
    case Kind::NotJson:
      return fault.syntax.message;
    case Kind::MissingField:
      return "missing field `" + fault.field + "`";
    case Kind::RepeatedField:
      return "duplicate field `" + fault.field + "`";
    case Kind::WrongType:
      return "invalid type for `" + fault.field + "`";
    case Kind::OwnerWrongLength:
      return "invalid length " + std::to_string(fault.count) +
             ", expected struct LegacyUploadsOwner with 2 elements";
    case Kind::OwnerNotRecord:
      return "expected struct LegacyUploadsOwner";
    case Kind::ProfileWrongLength:
      return "invalid length " + std::to_string(fault.count) +
             ", expected struct LocalProfileFile with 1 element";
    case Kind::ProfileNotRecord:
      return "invalid type: expected struct LocalProfileFile";
    case Kind::IdNotText:
      return "invalid type: expected a formatted UUID string";
    case Kind::IdNotUuid:
      return "UUID parsing failed: not a UUID";
    case Kind::MarkerNotRecord:
      return "the marker is not an object";
    case Kind::EntryNotRecord:
      return "an import entry is not an object";
    // Leaves the switch for the final return. With no default case, a compiler can warn when a new
    // kind is not handled.
    case Kind::IdNil:
      break;
  }
  return "id must not be nil";
}

std::expected<boost::json::value, RecordFault> parse_record_text(
    std::string_view text, std::initializer_list<std::string_view> members) {
  util::JsonReadOptions options = util::kStoredJsonRead;
  // The reader would refuse a repeated key anywhere, but only the record's own members matter, so
  // they are checked separately below.
  options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(text, options);
  if (!parsed)
    return std::unexpected(RecordFault{RecordFault::Kind::NotJson, {}, 0, parsed.error()});
  if (parsed->is_object()) {
    // Scans the text again because the parsed object keeps one value per key. With `members`
    // holding "imports", a second "imports" is a fault, while a repeated "x" passes.
    if (auto repeated = util::json_repeated_member(text, options.max_depth, {}, members))
      return std::unexpected(RecordFault{RecordFault::Kind::RepeatedField, *repeated, 0, {}});
  }
  return std::move(*parsed);
}

std::string to_string(const ProfileError& error) {
  using Kind = ProfileError::Kind;
  switch (error.kind) {
    case Kind::OwnerInvalid:
      return "invalid legacy uploads owner " + error.path + ": " + to_string(error.fault);
    case Kind::UploadsNotAFolder:
      return "invalid legacy uploads cache " + error.path + ": expected a directory";
    case Kind::ProfileInvalid:
      return "invalid local profile " + error.path + ": " + to_string(error.fault);
    case Kind::ProfileDisappeared:
      return "local profile disappeared during creation";
    case Kind::SyncedIdentityGone:
      break;
  }
  return "captured synced session no longer exposes its user identity";
}

}  // namespace rovedizi::registry_replica
