#!/usr/bin/env python3
"""The layer check against small trees: each include either holds or names its rule."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers.py")

PORTS = "# engine/checkouts\n\n## Ports\n\n- `engine/checkouts/repos/chat_folder.h` — a port\n"

# (file that includes, the header it includes, the rule named in the failure or None)
CASES = [
    ("engine/dispatch/routing.cpp", "engine/core/assembly/core.h", "never includes engine/core/"),
    ("engine/chats/titles/titles.cpp", "engine/dispatch/engine_rpc.h",
     "never includes engine/dispatch/"),
    ("engine/chats/titles/titles.cpp", "engine/core/boot/boot.h", "never includes engine/core/"),
    ("engine/wire/rpc_types/params.cpp", "engine/automations/automation.h",
     "never includes engine/automations/"),
    ("engine/error/inner_errors.h", "engine/chats/journal/journal.h",
     "never includes engine/chats/"),
    ("engine/chats/sessions/run.cpp", "engine/checkouts/repos/git_command.h",
     "only through the ports in engine/checkouts/README.md"),
    ("engine/chats/sessions/run.cpp", "engine/checkouts/repos/chat_folder.h", None),
    ("engine/chats/sessions/run.cpp", "engine/wire/rpc_types/params.h", None),
    ("engine/dispatch/routing.cpp", "engine/checkouts/repos/git_command.h", None),
    ("engine/core/assembly/core.cpp", "engine/dispatch/engine_rpc.h", None),
    ("engine/dispatch/routing_test.cpp", "engine/core/assembly/assemble.h", None),
    ("engine/dispatch/testing/core_rpc.h", "engine/core/assembly/assemble.h", None),
    # engine/registry_replica/ sits between the domains and dispatch/.
    ("engine/checkouts/repos/a.cpp", "engine/registry_replica/host.h",
     "never includes engine/registry_replica/"),
    ("engine/chats/titles/titles.cpp", "engine/registry_replica/host.h",
     "never includes engine/registry_replica/"),
    ("engine/registry_replica/host.cpp", "engine/checkouts/repos/git_command.h", None),
    ("engine/registry_replica/host.cpp", "engine/wire/rpc_types/params.h", None),
    ("engine/registry_replica/host.cpp", "engine/dispatch/engine_rpc.h",
     "engine/registry_replica/ never includes engine/dispatch/ (a layer above it)"),
    ("engine/dispatch/workspace_entry.cpp", "engine/registry_replica/host.h", None),
    ("engine/core/assembly/core.cpp", "engine/registry_replica/host.h", None),
    # The module floors.
    ("harness/process/spawn.cpp", "util/strings.h", None),
    ("engine/chats/titles/titles.cpp", "harness/agent_event.h", None),
    ("proto/wire.cpp", "rpc/frame.h", None),
    ("mcp/server.cpp", "platform/paths.h", None),
    ("util/strings.cpp", "util/arena.h", None),
    ("util/fd.cpp", "harness/process/spawn.h",
     "util/ (floor 1) never includes harness/ (floor 4, above it)"),
    ("voice_media/launcher.h", "harness/process/child_handle.h",
     "voice_media/ (floor 3) never includes harness/ (floor 4, above it)"),
    ("chat_doc/live_parts.h", "harness/agent_event.h", None),
    ("registry/mutate_params.cpp", "chat_doc/command_payload.h", None),
    ("harness/agent_event.h", "chat_doc/message_part.h",
     "harness/ (floor 4) never includes chat_doc/ (floor 5, above it)"),
    ("crdt/doc.cpp", "chat_doc/parts.h",
     "crdt/ (floor 2) never includes chat_doc/ (floor 5, above it)"),
    ("visual/script.cpp", "registry/rows.h",
     "visual/ (floor 3) never includes registry/ (floor 5, above it)"),
    ("harness/registry/catalog.cpp", "sync/relay.h",
     "harness/ (floor 4) never includes sync/ (floor 6, above it)"),
    ("sync/room.cpp", "registry/registry.h", None),
    ("preview/host.cpp", "engine/core/assembly/core.h",
     "preview/ (floor 6) never includes engine/ (floor 7, above it)"),
    ("engine/core/boot/boot.cpp", "app/main.h",
     "engine/ (floor 7) never includes app/ (floor 8, above it)"),
    ("app/main.cpp", "tests/linear_fake/fake_linear.h",
     "app/ (floor 8) never includes tests/ (floor 9, above it)"),
    ("app/main.cpp", "engine/core/assembly/core.h", None),
    ("bench/store_bench.cpp", "app/main.h", None),
    ("tests/linear_fake/fake_linear.cpp", "bench/timer.h", None),
    ("util/fd_test.cpp", "engine/core/assembly/core.h", None),
    ("store/testing/temp_store.h", "harness/process/spawn.h", None),
    ("util/fd.cpp", "boost/asio.hpp", None),
    ("util/fd.cpp", "sys/socket.h", None),
    ("util/fd.cpp", "engine.h", None),
    ("cmake/probe.cpp", "engine/core/assembly/core.h", None),
    ("scripts/tool.cpp", "app/main.h", None),
    ("build/debug/unity/rovedizi_util_0.cpp", "app/main.h", None),
    # process/ may not exist yet; once it does it is a floor-1 module.
    ("util/fd.cpp", "process/spawn.h", None),
    ("process/spawn.cpp", "util/fd.h", None),
    ("process/spawn.cpp", "proto/frame.h",
     "process/ (floor 1) never includes proto/ (floor 2, above it)"),
    # Only harness/, test code, the benchmarks and the end-to-end tests reach an adapter's own
    # headers.
    ("engine/chats/sessions/run.cpp", "harness/codex/realtime/voice_link.h",
     "code outside harness/ reaches an adapter only through the framework's headers"),
    ("engine/accounts/credentials/repair.cpp", "harness/acp/sign_in.h",
     "code outside harness/ reaches an adapter only through the framework's headers"),
    ("app/main.cpp", "harness/mock/mock_settings.h",
     "code outside harness/ reaches an adapter only through the framework's headers"),
    ("mcp/proxy/proxy.cpp", "harness/codex/codex_harness.h",
     "code outside harness/ reaches an adapter only through the framework's headers"),
    ("bench/claude_bench.cpp", "harness/claude/claude_harness.h", None),
    ("tests/fakes/session_bus.h", "harness/pi/pi_harness.h", None),
    ("engine/chats/sessions/run.cpp", "harness/registry/agent_registry.h", None),
    ("engine/chats/sessions/run.cpp", "harness/mockery/script.h", None),
    ("harness/registry/catalog.cpp", "harness/cursor/cursor_harness.h", None),
    ("engine/chats/sessions/run_test.cpp", "harness/opencode/opencode_harness.h", None),
    ("tests/testing/claude_chat.h", "harness/claude/claude_harness.h", None),
    # Headers some folders never include.
    ("engine/chats/sessions/run.cpp", "engine/chats/dochost/doc_host.h",
     "sessions reach the document host only through its port"),
    ("engine/chats/sessions/limits/resume.h", "engine/chats/dochost/doc_host.h",
     "sessions reach the document host only through its port"),
    ("engine/chats/sessions/run.cpp", "engine/chats/dochost/sessions_port.h", None),
    ("engine/chats/titles/titles.cpp", "engine/chats/dochost/doc_host.h", None),
    ("engine/chats/sessions/run_test.cpp", "engine/chats/dochost/doc_host.h", None),
    ("engine/chats/sessions/testing/host.h", "engine/chats/dochost/doc_host.h", None),
]


def folder(path):
    return path.rsplit("/", 1)[0]


# (the files of a tree, each with the one header it includes; the lines the check refuses, in
# the order it prints them, each as (file, header, the rule's text))
CYCLE_CASES = [
    # Two sibling folders of one module include each other: both includes are named.
    ({"harness/install/install.cpp": "harness/claude/paths.h",
      "harness/claude/paths.cpp": "harness/install/versions.h"},
     [("harness/claude/paths.cpp", "harness/install/versions.h",
       "harness/claude/ and harness/install/ include each other"),
      ("harness/install/install.cpp", "harness/claude/paths.h",
       "harness/install/ and harness/claude/ include each other")]),
    # A folder and its own sub-folder are two folders.
    ({"engine/chats/sessions/run.cpp": "engine/chats/sessions/limits/resume.h",
      "engine/chats/sessions/limits/resume.cpp": "engine/chats/sessions/run.h"},
     [("engine/chats/sessions/run.cpp", "engine/chats/sessions/limits/resume.h",
       "engine/chats/sessions/ and engine/chats/sessions/limits/ include each other"),
      ("engine/chats/sessions/limits/resume.cpp", "engine/chats/sessions/run.h",
       "engine/chats/sessions/limits/ and engine/chats/sessions/ include each other")]),
    # A longer loop names every folder on it.
    ({"sync/a/a.cpp": "sync/b/b.h", "sync/b/b.cpp": "sync/c/c.h", "sync/c/c.cpp": "sync/a/a.h"},
     [(source, header, f"{folder(source)}/ and {folder(header)}/ include each other "
       "(a loop of sync/a/, sync/b/, sync/c/)")
      for source, header in (("sync/a/a.cpp", "sync/b/b.h"), ("sync/b/b.cpp", "sync/c/c.h"),
                             ("sync/c/c.cpp", "sync/a/a.h"))]),
    # One way only, a folder including itself, and a chain without a way back all hold.
    ({"harness/install/install.cpp": "harness/claude/paths.h",
      "harness/claude/paths.cpp": "harness/harness.h",
      "harness/claude/events.cpp": "harness/claude/paths.h"}, []),
    # Test code and fixtures may include back.
    ({"harness/install/install.cpp": "harness/claude/paths.h",
      "harness/claude/paths_test.cpp": "harness/install/versions.h",
      "harness/claude/testing/fake.h": "harness/install/versions.h"}, []),
    # Folders of two modules are the floors' business, not a loop inside a module.
    ({"sync/chat_room/room.cpp": "registry/rows.h", "registry/rows.cpp": "sync/chat_room/room.h"},
     [("registry/rows.cpp", "sync/chat_room/room.h",
       "registry/ (floor 5) never includes sync/ (floor 6, above it)")]),
    # A known loop stands; a folder more on it is refused.
    ({"visual/model.cpp": "visual/script/draws.h", "visual/script/draws.cpp": "visual/model.h"},
     []),
    ({"visual/model.cpp": "visual/script/draws.h", "visual/script/draws.cpp": "visual/cue/cue.h",
      "visual/cue/cue.cpp": "visual/model.h"},
     [(source, header, f"{folder(source)}/ and {folder(header)}/ include each other "
       "(a loop of visual/, visual/cue/, visual/script/)")
      for source, header in (("visual/model.cpp", "visual/script/draws.h"),
                             ("visual/cue/cue.cpp", "visual/model.h"),
                             ("visual/script/draws.cpp", "visual/cue/cue.h"))]),
]


def check(tree):
    return subprocess.run([sys.executable, SCRIPT, tree], capture_output=True, text=True)


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


class LayerRule(unittest.TestCase):
    def test_each_include_holds_or_names_its_rule(self):
        for source, header, rule in CASES:
            with self.subTest(source=source, header=header), tempfile.TemporaryDirectory() as root:
                write(root, "engine/checkouts/README.md", PORTS)
                write(root, source, f'#include "{header}"\n')
                result = check(root)
                if rule is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, "")
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(f"layers: {source}:1: includes {header}: ", result.stderr)
                    self.assertIn(rule, result.stderr)

    def test_every_offending_include_is_reported(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "engine/dispatch/a.cpp",
                  '#include <vector>\n#include "engine/core/assembly/core.h"\n'
                  '#include "engine/core/boot/boot.h"\n')
            result = check(root)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(len(result.stderr.strip().split("\n")), 2, result.stderr)
            self.assertIn("engine/dispatch/a.cpp:2:", result.stderr)
            self.assertIn("engine/dispatch/a.cpp:3:", result.stderr)

    def test_an_include_names_each_rule_it_breaks(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "voice_media/link.h", '#include "harness/codex/realtime/voice_link.h"\n')
            result = check(root)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr.split("\n"), [
                "layers: voice_media/link.h:1: includes harness/codex/realtime/voice_link.h: "
                "voice_media/ (floor 3) never includes harness/ (floor 4, above it)",
                "layers: voice_media/link.h:1: includes harness/codex/realtime/voice_link.h: "
                "code outside harness/ reaches an adapter only through the framework's headers",
                ""])

    def test_no_two_folders_of_one_module_include_each_other(self):
        for files, refused in CYCLE_CASES:
            with self.subTest(files=files), tempfile.TemporaryDirectory() as root:
                for source, header in files.items():
                    write(root, source, f'#include "{header}"\n')
                result = check(root)
                lines = [f"layers: {source}:1: includes {header}: {rule}"
                         for source, header, rule in refused]
                self.assertEqual(result.returncode, 1 if refused else 0, result.stderr)
                self.assertEqual(result.stderr, "".join(f"{line}\n" for line in lines))

    def test_the_checkout_holds(self):
        result = check(os.path.join(os.path.dirname(SCRIPT), ".."))
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
