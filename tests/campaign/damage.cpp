// The damage of a stopped engine's store, one way per damaged start in turn, and the checks of
// the chats and titles against what the registry's write log held.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>

#include "tests/campaign/campaign.h"
#include "tests/campaign/engine_reads.h"
#include "tests/testing/journal_files.h"

namespace rovedizi::campaign {
namespace {

namespace fs = std::filesystem;

// Damage of the store of a killed engine, one way per start in turn.
struct Damage {
  // Not just for the output: damaged_start reads the beginning of the name ("docs", "registry") to
  // decide whether earlier messages are still checked.
  const char* name;
  // Takes the data folder of a stopped engine and changes its files in place.
  void (*apply)(const fs::path& data_dir);
};

// Opens without the create flag, so a missing file is not made anew. A statement that fails is
// reported and the start goes on.
void run_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
      say("  sql failed: ", sql, ": ", error ? error : "");
    sqlite3_free(error);
  }
  // Closed even when the open failed, since SQLite may hand out a handle that still has to be
  // released.
  sqlite3_close(db);
}

// Replaces the whole content, whatever its length was before.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const Damage kDamages[] = {
    {"registry snapshot row overwritten",
     [](const fs::path& data) {
       const fs::path file = tests::find_file(data, "docs.sqlite3");
       // Moves the pages of the write-ahead log into the database and empties the log before the
       // row is changed.
       run_sql(file, "PRAGMA wal_checkpoint(TRUNCATE)");
       // The first 16 bytes become random and the rest stays: substr counts from 1, so a snapshot
       // of 100 bytes keeps bytes 17 to 100 and its length.
       run_sql(file,
               "UPDATE snapshots SET bytes=CAST(randomblob(16)||substr(bytes,17) AS BLOB) WHERE "
               "doc_id='registry1'");
     }},
    {"docs.sqlite3 cut in half",
     [](const fs::path& data) {
       const fs::path file = tests::find_file(data, "docs.sqlite3");
       fs::resize_file(file, fs::file_size(file) / 2);
     }},
    {"docs.sqlite3 zeroed",
     [](const fs::path& data) {
       const fs::path file = tests::find_file(data, "docs.sqlite3");
       // Keeps the file's size, with every byte zero.
       write_bytes(file, std::string(fs::file_size(file), '\0'));
     }},
    {"device-id replaced with garbage",
     [](const fs::path& data) {
       std::string garbage(36, '\0');
       // Seeded with the file's size, so a device-id of the same size gets the same garbage each
       // time.
       std::mt19937 random(static_cast<unsigned>(fs::file_size(data / "device-id")));
       for (char& c : garbage) c = static_cast<char>(random());
       write_bytes(data / "device-id", garbage);
     }},
    {"device-id deleted", [](const fs::path& data) { fs::remove(data / "device-id"); }},
};

}  // namespace

void Campaign::damaged_start(int n) {
  // The ways take turns: n = 0 to 4 goes through the list once, and n = 5 begins again with the
  // snapshot row.
  const Damage& damage = kDamages[n % std::size(kDamages)];
  say("damaged start ", n + 1, ": ", damage.name);
  kill_engine();
  // What the registry's write log holds: a chat or title it names must come back.
  const std::string write_log = file_text(tests::find_file(dir_.path() / "data", "registry1.log"));
  damage.apply(dir_.path() / "data");
  ++ledger_.figures.damaged_starts;
  if (!start_engine(std::string("after ") + damage.name)) return;
  auto info = engine_call("EngineInfo", nullptr);
  if (info.ok() && info.value.is_object() && info.value.as_object().contains("deviceId")) {
    const std::string device(info.value.at("deviceId").as_string());
    // The id must survive every kind of damage, including the two that spoil or delete its own
    // file.
    if (device != device_id_) {
      ++ledger_.figures.device_changed;
      say("FAULT the device id changed from ", device_id_, " to ", device, " after ", damage.name);
    }
  }
  auto listed = listed_chats(port(), token());
  if (!listed) {
    say("FAULT no chat listing after ", damage.name);
    return;
  }
  std::lock_guard lock(ledger_.mutex);
  int missing = 0;
  int titles = 0;
  for (auto& [id, chat] : ledger_.chats) {
    // Passes over chats already known to be gone and those neither acknowledged nor ever listed,
    // which may never have been stored.
    if (chat.gone || (chat.created != Answer::Kind::ok && !chat.listed_once)) continue;
    const auto found = listed->find(id);
    if (found == listed->end()) {
      // Only a chat record names the chat (a session row is no chat's).
      const std::string record = R"("kind":"chats","id":")" + id + '"';
      // The closing quote in the record matters: without it, a search for "chat-k2-1-1" would also
      // find "chat-k2-1-17".
      const bool logged = write_log.find(record) != std::string::npos;
      if (!logged) {
        ++ledger_.figures.chats_gone_with_the_store;
        say("  chat gone with the damaged store (its write log did not hold it): ", id);
      } else {
        ++missing;
        say("FAULT chat missing after ", damage.name, " though the write log holds it: ", id);
        say(lines_naming(write_log, record));
      }
      // Set for a fault and an accepted loss alike, so later damaged starts do not count the chat
      // again.
      chat.gone = true;
      continue;
    }
    if (chat.title.judge(found->second.title) != Register::Verdict::kept) {
      const bool logged = write_log.find('"' + chat.title.initial + '"') != std::string::npos;
      if (!logged) {
        ++ledger_.figures.titles_gone_with_the_store;
        say("  title gone with the damaged store (its write log did not hold it): ", id, " reads ",
            found->second.title, " instead of ", chat.title.initial);
      } else {
        ++titles;
        say("FAULT title missing after ", damage.name, " though the write log holds it: ", id,
            " reads ", found->second.title, " instead of ", chat.title.initial);
      }
    }
    // Both registers go on from what the engine now lists, faulty or not, so one loss is not held
    // against later starts.
    chat.title.rebase(found->second.title);
    chat.archived.rebase(found->second.archived);
  }
  ledger_.figures.chats_missing_after_damage += missing;
  ledger_.figures.titles_missing_after_damage += titles;
  say("  after ", damage.name, ": ", missing, " chats missing, ", titles, " titles missing");
  // The documents a damaged store lost take the messages sent before it out of the checks.
  if (std::string(damage.name).starts_with("docs") ||
      std::string(damage.name).starts_with("registry")) {
    // Reached after the first three kinds of damage. The two of the device-id file leave the
    // documents alone, so their messages stay under check.
    for (auto& s : ledger_.sent) s.voided = true;
  }
}

}  // namespace rovedizi::campaign
