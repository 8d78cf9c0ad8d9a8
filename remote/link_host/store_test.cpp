/*
 * Checks the device file, the audit log, connection slots and the failure tracker against exact
 * texts, counts and times. The HostFiles tests write raw text into a temporary directory, read it
 * through the real code and compare the results or errors. The other tests need no files, and the
 * failure tracker runs on a clock the test moves by hand, so fifteen minutes pass at once.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "remote/link_host/audit.h"
#include "remote/link_host/slots.h"
#include "remote/link_host/store.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::link_host {
namespace {
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so no test sees another's files.
class HostFiles : public ::testing::Test {
 protected:
  // A file that can't be opened reads as an empty string, so a comparison with the expected text
  // fails instead of throwing.
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  util::testing::TempDir tmp_;
  // Has to come after `tmp_`: members are initialized in the order they are declared, and this one
  // reads the other.
  fs::path dir_ = tmp_.path();
};

// An empty `device` makes an entry without a device, which the audit ring limits separately.
AuditEntry entry(std::uint64_t at, std::string device) {
  AuditEntry e;
  e.at = at;
  e.deviceId = std::move(device);
  e.outcome = AuditOutcome::ok;
  e.event = AuditEvent::connected;
  return e;
}

TEST_F(HostFiles, DeviceFileIsWrittenPrettyAndReadBack) {
  PairedDevice d;
  d.id = "d1";
  d.name = "Pixel";
  d.platform = "android";
  // One byte of 1 and 31 zeros, written to the file as 43 characters without padding.
  d.public_key = Key32{1};
  d.created_at = 10;
  const fs::path file = dir_ / "remote" / "paired-devices.json";
  ASSERT_TRUE(store::write_paired_devices(file, {d}));
  // Compares the whole text, which pins the key order, the indentation, the final newline and the
  // absence of `lastSeenAt` for a device that has none.
  EXPECT_EQ(
      read(file),
      "{\n  \"version\": 1,\n  \"devices\": [\n    {\n      \"id\": \"d1\",\n      \"name\": "
      "\"Pixel\",\n"
      "      \"platform\": \"android\",\n      \"publicKey\": "
      "\"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\n"
      "      \"scopes\": [],\n      \"createdAt\": 10,\n      \"revoked\": false\n    }\n  ]\n}\n");
  auto back = store::read_paired_devices(file);
  ASSERT_TRUE(back);
  // Compares all fields, so a field that is added to PairedDevice but not stored shows up here
  // once the test sets it.
  EXPECT_EQ(back->front(), d);
}

TEST_F(HostFiles, UnreadableDeviceFilesAreRefusedAndLeftAlone) {
  const fs::path file = dir_ / "paired-devices.json";
  // Each row is a file's text and how the error goes on after the path. The two long keys differ
  // by a final `=`, so the first fails on its key and the second gets as far as its scopes.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version": 2, "devices": []})", ": unknown version 2"},
      // A damaged file is refused as damaged, whatever version it names.
      {R"({"version": 2, "devices": [{"id": "a"}]})", ": missing field `name`"},
      {R"({"version": 2})", ": missing field `devices`"},
      {R"({"version": 1, "devices": [{"id":"a","name":"b","platform":"c","publicKey":"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","scopes":[],"createdAt":1}]})",
       ": not a 32-byte base64url key"},
      {R"({"version": 1, "devices": [{"id":"a","name":"b","platform":"c","publicKey":"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","scopes":["root"],"createdAt":1}]})",
       ": unknown variant `root`"},
  };
  for (const auto& [text, tail] : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // read.
    std::ofstream(file) << text;
    auto read_back = store::read_paired_devices(file);
    ASSERT_FALSE(read_back);
    // `rfind(x, 0) == 0` tests that the message starts with x, so the row for `root` needn't
    // repeat the list of valid scopes.
    EXPECT_EQ(read_back.error().display().rfind("io: " + file.string() + tail, 0), 0u)
        << read_back.error().display();
    // A refused file must keep its text, so that it can still be repaired by hand.
    EXPECT_EQ(read(file), text);
  }
  EXPECT_TRUE(store::read_paired_devices(dir_ / "missing.json")->empty());
}

// Each record failure is a case with its own text, and a file's failure keeps the case whole.
TEST(RecordErrors, EachCaseWritesItsText) {
  using store::RemoteRecordError;
  using Kind = RemoteRecordError::Kind;
  // Some rows set a name that their text leaves out: NotKey, UnknownScope and UnknownVariant don't
  // print the field.
  const struct {
    RemoteRecordError error;
    std::string text;
  } rows[] = {
      {RemoteRecordError::of_syntax({"invalid json at line 1, column 2: expected a value"}),
       "invalid json at line 1, column 2: expected a value"},
      {RemoteRecordError::of(Kind::NotRecord, {}), "expected an object"},
      {RemoteRecordError::of(Kind::NotRecord, "PairResult"), "expected a PairResult object"},
      {RemoteRecordError::of(Kind::Missing, "status"), "missing field `status`"},
      {RemoteRecordError::of(Kind::NotText, "id"), "invalid type for `id`, expected a string"},
      {RemoteRecordError::of(Kind::NotU64, "createdAt"),
       "invalid type for `createdAt`, expected a u64"},
      {RemoteRecordError::of(Kind::NotU32, "version"),
       "invalid type for `version`, expected a u32"},
      {RemoteRecordError::of(Kind::NotList, "addrs"),
       "invalid type for `addrs`, expected an array"},
      {RemoteRecordError::of(Kind::NotBoolean, "revoked"),
       "invalid type for `revoked`, expected a boolean"},
      {RemoteRecordError::of(Kind::NotKey, "publicKey"), "not a 32-byte base64url key"},
      {RemoteRecordError::word_in(Kind::UnknownScope, "scopes", "root"),
       "unknown variant `root`, expected one of `observe`, `drive`, `review`, `workspace`, "
       "`terminal`, `admin`"},
      {RemoteRecordError::of(Kind::NotScopeList, "requestedScopes"),
       "invalid type for `requestedScopes`"},
      {RemoteRecordError::of(Kind::ScopeNotKnown, "requestedScopes"),
       "unknown scope in `requestedScopes`"},
      {RemoteRecordError::word_in(Kind::UnknownVariant, "status", "pending"),
       "unknown variant `pending`"},
      {RemoteRecordError::unknown_version(2), "unknown version 2"},
  };
  // `to_string` is found through the namespace of its argument, `store`.
  for (const auto& row : rows) EXPECT_EQ(to_string(row.error), row.text);
}

TEST_F(HostFiles, AnUnreadableDeviceFileKeepsTheRecordsError) {
  using Kind = store::RemoteRecordError::Kind;
  const fs::path file = dir_ / "paired-devices.json";
  // An empty name stands for the file as a whole. 4294967296 is 2^32, one past the u32 range, so
  // it fails as NotU32 before the version is judged; the item 7 is a bad record named "device".
  const struct {
    std::string text;
    Kind kind;
    std::string name;
  } cases[] = {
      {"{", Kind::Syntax, ""},
      {"[]", Kind::NotRecord, ""},
      {R"({"version": 1})", Kind::Missing, "devices"},
      {R"({"version": 4294967296, "devices": []})", Kind::NotU32, "version"},
      {R"({"version": 1, "devices": [7]})", Kind::NotRecord, "device"},
      {R"({"version": 1, "devices": [{"id": 1}]})", Kind::NotText, "id"},
  };
  for (const auto& c : cases) {
    std::ofstream(file) << c.text;
    auto read_back = store::read_paired_devices(file);
    ASSERT_FALSE(read_back) << c.text;
    const auto& error = read_back.error();
    EXPECT_EQ(error.kind, LinkError::Kind::Io) << c.text;
    EXPECT_EQ(error.file, file) << c.text;
    // Stops the test here, because the next line dereferences the cause.
    ASSERT_TRUE(error.cause) << c.text;
    // Gets the typed error back out of the LinkError, which would fail if the store had kept just
    // its text.
    const auto* record = error.cause->get_if<store::RemoteRecordError>();
    ASSERT_NE(record, nullptr) << c.text;
    EXPECT_EQ(record->kind, c.kind) << c.text;
    EXPECT_EQ(record->name, c.name) << c.text;
    EXPECT_EQ(error.display(), "io: " + file.string() + ": " + to_string(*record));
  }
}

TEST_F(HostFiles, AuditRingKeepsFiveHundredAndFiftyWithoutDevice) {
  const fs::path file = dir_ / "audit.jsonl";
  {
    // The inner block closes the stream, so all lines are written before the log opens the file.
    std::ofstream out(file);
    // Odd numbers get a device and even ones none, 600 of each. Of the 500 entries kept, 50 have
    // no device, which leaves 450 for "dev".
    for (int i = 0; i < 1200; ++i) out << audit_line(entry(i, i % 2 ? "dev" : "")) << "\n";
  }
  auto log = AuditLog::open(file);
  // Counts the lines in the file, not the entries kept in memory.
  EXPECT_EQ(log->file_lines(), 1200u);
  auto all = log->list(std::nullopt);
  ASSERT_EQ(all.size(), 500u);
  std::size_t anonymous = 0;
  for (const auto& e : all) anonymous += e.deviceId.empty();
  EXPECT_EQ(anonymous, 50u);
  // The list starts with the newest entry.
  EXPECT_EQ(all.front().at, 1199u);
  // The next append rewrites the file from the ring.
  log->append(entry(5000, "dev"));
  log->flush();
  // The ring was already full, so the new entry pushes an old one out and the count stays at 500.
  EXPECT_EQ(log->file_lines(), 500u);
  const std::string text = read(file);
  // With fewer than three characters, `size() - 3` would wrap around and `substr` would throw.
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.substr(text.size() - 3), "}\n\n");
  auto reloaded = AuditLog::open(file);
  EXPECT_EQ(reloaded->list(std::nullopt).front().at, 5000u);
  // The rewritten file's empty last line is counted on load and skipped.
  EXPECT_EQ(reloaded->file_lines(), 501u);
  EXPECT_EQ(reloaded->list(std::nullopt).size(), 500u);
  // The filter matches the device id; an unknown one gives an empty list, not an error.
  EXPECT_TRUE(log->list(std::string("nobody")).empty());
}

TEST_F(HostFiles, ADamagedOrNonUtf8LineIsSkippedAndTheRestStays) {
  const fs::path file = dir_ / "audit.jsonl";
  {
    std::ofstream out(file);
    out << audit_line(entry(1, "a")) << "\n";
    out << "{\"at\":2,\"deviceId\":\"\xff\xfe\",\"outcome\":\"ok\"}\n";
    // Skipped for its missing `outcome`; the next line is skipped for an event name that isn't
    // known.
    out << "{\"at\":3}\n";
    out << "{\"at\":4,\"outcome\":\"ok\",\"event\":\"exploded\"}\n";
    // Kept: `at` and `outcome` are enough, an unknown key is ignored and the carriage return
    // before the newline does no harm.
    out << "{\"at\":5,\"outcome\":\"ok\",\"extra\":1}\r\n";
    out << audit_line(entry(6, "b")) << "\n";
  }
  auto log = AuditLog::open(file);
  // Skipped lines count as well: six in the file, three in the list below.
  EXPECT_EQ(log->file_lines(), 6u);
  std::vector<std::uint64_t> ats;
  for (const auto& e : log->list(std::nullopt)) ats.push_back(e.at);
  EXPECT_EQ(ats, (std::vector<std::uint64_t>{6, 5, 1}));
}

TEST(AuditLine, CallEntriesKeepTheirKeyOrder) {
  AuditEntry e;
  e.at = 7;
  e.deviceId = "d";
  e.method = "QueueMessage";
  e.chatId = "c";
  e.outcome = AuditOutcome::denied;
  // Fields that were never set, such as the event, don't appear in the line.
  EXPECT_EQ(audit_line(e),
            R"({"at":7,"deviceId":"d","method":"QueueMessage","chatId":"c","outcome":"denied"})");
}

TEST(Admission, AddressKeysGroupAnIpv6Slash64AndMappedIpv4) {
  using boost::asio::ip::make_address;
  // Both addresses start with 2001:db8:1:2, the first 64 bits, and differ just in the half the key
  // leaves out. The next pair differs in the fourth group, which is still inside the key.
  EXPECT_EQ(address_key(make_address("2001:db8:1:2::5")),
            address_key(make_address("2001:db8:1:2::9")));
  EXPECT_NE(address_key(make_address("2001:db8:1:3::5")),
            address_key(make_address("2001:db8:1:2::9")));
  EXPECT_EQ(address_key(make_address("::ffff:10.0.0.4")), address_key(make_address("10.0.0.4")));
}

TEST(Admission, SlotsLimitAddressesHandshakesAndSessions) {
  using boost::asio::ip::make_address;
  auto slots = std::make_shared<ConnectionSlots>();
  const auto key = address_key(make_address("192.168.1.7"));
  std::vector<Slot> held;
  // Moves the slot out of the returned `expected`; the emptied one left behind releases nothing
  // when it ends.
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*slots->admit(key)));
  // Four of eight handshakes are in use here, so it is the address limit that refuses.
  EXPECT_EQ(slots->admit(key).error(), SlotError::PerAddress);
  // Four other addresses bring the handshakes to 4 + 4 = 8, so a ninth from a new address meets
  // the handshake limit.
  for (int i = 0; i < 4; ++i)
    held.push_back(
        std::move(*slots->admit(address_key(make_address("10.0.0." + std::to_string(i))))));
  EXPECT_EQ(slots->admit(address_key(make_address("10.0.1.1"))).error(), SlotError::Handshakes);
  ASSERT_TRUE(slots->promote(held[0]));
  EXPECT_EQ(slots->sessions(), 1u);
  EXPECT_EQ(slots->count(key), 4u);  // a session still counts against its address
  // Each slot returns to the counter of its own stage: seven handshakes and one session.
  held.clear();
  EXPECT_EQ(slots->handshakes(), 0u);
  EXPECT_EQ(slots->sessions(), 0u);
  EXPECT_EQ(slots->count(key), 0u);
}

TEST(Admission, FiveFailuresInAMinuteBlockForFifteenMinutes) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The clock captures `now` by reference, so each `now +=` below moves the tracker's time.
  FailureTracker tracker([&] { return now; });
  const auto key = address_key(boost::asio::ip::make_address("10.0.0.7"));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(tracker.record_failure(key));
  // The first four failures are now exactly 60 s old and drop out, so the next four count from one
  // and don't block; the fifth does.
  now += 60s;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(tracker.record_failure(key));
  EXPECT_FALSE(tracker.is_blocked(key));
  EXPECT_TRUE(tracker.record_failure(key));
  EXPECT_TRUE(tracker.is_blocked(key));
  // The block lasts 900 s: it still holds at 899 and is over at exactly 900.
  now += 899s;
  EXPECT_TRUE(tracker.is_blocked(key));
  now += 1s;
  EXPECT_FALSE(tracker.is_blocked(key));
}

}  // namespace
}  // namespace rovedizi::link_host
