#pragma once

// Children die with the engine. The engine is a child subreaper, so a descendant of an agent
// whose parent exits (a daemon that called setsid, a background job) becomes the engine's own
// child instead of init's; the kit knows which children it spawned itself, and every other
// child is such an adopted orphan: reaped when it exits, ended at shutdown. Last of all, once
// the engine has stopped, the process starts no more children and ends every descendant it
// still has, however it was started and wherever it went.
//
// The ledger, a folder in the data folder with one file per process ("<pid>" holding its
// start time), survives a killed engine: the next engine, once it holds the engine lock, ends
// what is still alive under a recorded pid with the recorded start time (so a reused pid is
// never touched), with its process group and descendants. Agent children are recorded when
// they start and forgotten once stopped; adopted orphans when they are first seen.
//
// Process-wide state, guarded by one mutex: every function is thread-safe. The ones that
// walk /proc or wait are blocking: call them on the pool.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace rovedizi::process {

// Makes this process a child subreaper (Linux). False when the kernel refuses.
bool become_child_subreaper();

// The kit's own children. `spawn` starts one and returns 0 with its pid set, or an error
// number; it runs under the lock the orphan reaper takes, so a child that exits at once is
// never taken for an orphan. A pid is dropped again once reaped. After stop_starting_children
// `spawn` is not called and the answer is ECANCELED.
int spawn_noted(const std::function<int(pid_t&)>& spawn);
void note_reaped(pid_t pid);

// Starts keeping the ledger in `folder` (created owner-only). Called once, after the lock.
void open_child_ledger(const std::filesystem::path& folder);
// Records a running child (pid and start time); nothing while no ledger is open.
void record_child(pid_t pid);
// Forgets a recorded child.
void forget_child(pid_t pid);

// Ends what a previous engine recorded in `folder` and empties it: every recorded process
// still alive with its recorded start time gets SIGTERM with its group and descendants, then
// SIGKILL after `grace`; a recorded group whose leader is gone gets SIGKILL. Returns how many
// processes it signalled. Blocking.
std::size_t end_recorded_processes(const std::filesystem::path& folder,
                                   std::chrono::milliseconds grace);

// Reaps adopted orphans that have exited and records the live ones; true when this process had
// any child at all. Blocking, never waits. Does nothing unless this process is a subreaper (the
// two below neither).
bool reap_orphans();

// How many children the kit has started since the process began. A process that had no child
// at one look and has started none since has no descendant left to be orphaned, so the look
// need not be repeated until this changes.
std::uint64_t children_started();

// Ends every adopted orphan still alive with its descendants (SIGTERM, SIGKILL after `grace`)
// and reaps them. Returns how many it signalled. Blocking.
std::size_t end_adopted_orphans(std::chrono::milliseconds grace);

// Ends the descendants of this process whose environment carries ROVEDIZI_SESSION_TAG=`tag`
// (spawn.h): what one agent child started, wherever it went (a daemon that called setsid and
// came back to this subreaper). SIGTERM to each such process alone, never to a group it leads
// (the others in it may carry no tag), SIGKILL to those left after `grace`; adopted ones are
// reaped. A process that is no descendant of this one is never signalled, nor one without that
// exact entry. Returns how many it signalled. Blocking.
std::size_t end_tagged_descendants(std::string_view tag, std::chrono::milliseconds grace);

// Lets a child of the kit that leads a session of its own outlive this process (an application
// opened for the user): the sweep below leaves it and what runs in its session. Forgotten once
// the child is reaped.
void release_child(pid_t pid);

// From now on the kit starts no child (see spawn_noted), so that none appears behind the last
// sweep below. For the end of the process: never undone.
void stop_starting_children();

// Ends every live descendant of this process, the kit's own children and whatever they started
// in groups and sessions of their own included: SIGTERM (to each group a descendant leads as
// well), SIGKILL to what is left after `grace`, and again while descendants remain (a parent
// that dies hands its children to this subreaper), for at most `limit` in all. Adopted ones
// are reaped; the kit's own are left to their owners' reaps (a dead one is no longer alive).
// Returns how many it signalled. Blocking.
std::size_t end_every_descendant(std::chrono::milliseconds grace, std::chrono::milliseconds limit);

}  // namespace rovedizi::process
