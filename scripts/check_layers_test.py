#!/usr/bin/env python3
"""The layer check against small engine trees: each include either holds or names its rule."""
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
    ("engine/chats/sessions/run.cpp", "engine/chats/dochost/doc_host.h", None),
    ("engine/chats/sessions/run.cpp", "engine/wire/rpc_types/params.h", None),
    ("engine/dispatch/routing.cpp", "engine/checkouts/repos/git_command.h", None),
    ("engine/core/assembly/core.cpp", "engine/dispatch/engine_rpc.h", None),
    ("engine/dispatch/routing_test.cpp", "engine/core/assembly/assemble.h", None),
    ("engine/dispatch/testing/core_rpc.h", "engine/core/assembly/assemble.h", None),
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

    def test_the_checkout_holds(self):
        result = check(os.path.join(os.path.dirname(SCRIPT), ".."))
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
