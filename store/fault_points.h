#pragma once

// Test-only faults, both off unless the engine's environment names them (read once per process):
//
// - ROVEDIZI_TEST_KILL_AT=<point>: the process stops itself with SIGKILL the first time it
//   reaches the named point, so a crash test hits one exact moment instead of a lucky one.
//   Points: "after-ack" (a queued message stored, before its reply), "after-user-entry" (a
//   queued message taken into the transcript and stored), "before-first-journal-line" (a run's
//   start line written, before the agent starts), "after-done-line" (a turn's done line
//   written), "after-ledger-row" (a command's outcome written into the processed ledger),
//   "after-turn-stopped" (a send-now stopped the running turn, before its message's turn starts),
//   "during-turn-snapshot" (a turn snapshot's objects written into its store, before its tree),
//   "before-run-chat-saved" and "after-run-chat-saved" (an automation run's chat row written,
//   before and after the registry save that makes it durable), "after-run-prompt-queued" (an
//   automation run's prompt stored in its chat, before the run's reply), "before-done-line" (a
//   turn's finished reply stored, before its done line), "before-ledger-outcome" (a settled
//   command's outcome stored in its chat, before the processed ledger gets it),
//   "after-start-failure-line" (a run that could not start has its failure and done lines in the
//   journal, before its session is told it ended), "side-chat-answered" (a side chat's document and row
//   saved, before its reply), "after-change-approved" (an approved automation change stored with
//   the change removed, before its reply).
// - ROVEDIZI_TEST_STOP_AT=<point>: the process stops itself with SIGSTOP at the named point (any
//   of the kill points), so a test sees the moment from outside and kills the process there.
// - ROVEDIZI_TEST_FAIL_WRITES=<file>: while that file exists, every write of the documents
//   store fails with SQLITE_FULL, the way it fails on a full disk, and every append to the
//   registry's write log with ENOSPC.
// - ROVEDIZI_TEST_FAIL_WRITES_FROM=<point>, beside it: the writes fail only once the named point
//   is reached while the file exists, so a disk fills at one exact moment. Points:
//   "chat-snapshot-after-outbox" (inside a synced chat's save, after its outbox rows and before
//   its snapshot, in the same transaction).

#include <optional>
#include <string_view>

#include "util/sqlite.h"

namespace rovedizi::store {

// Stops the process with SIGKILL when `point` is the configured kill point, and with SIGSTOP
// when it is the configured stop point.
void kill_point(std::string_view point);

// Starts the failing writes when `point` is the configured point and the file exists.
void fail_point(std::string_view point);

// The SQLITE_FULL error a store write gives while writes are made to fail; nothing otherwise.
std::optional<util::sqlite::SqliteError> refused_write();

}  // namespace rovedizi::store
