#!/usr/bin/env python3
"""Checks the tree's module floors and the engine's layer rule over the include lines.

The module floors, bottom up, are the rows of FLOORS: a top-level module includes only the
modules on its own floor or below it. A file's module is the first component of its path, an
include's module the first component of the included path; includes whose first component is no
module of the table (system and library headers) are left alone, and so are the folders outside
the table (build/, cmake/, scripts/). A module folder of the table may not exist yet.

Across the tree, code outside harness/ reaches an agent adapter (harness/<adapter>/) only
through the framework's headers (the benchmarks and the end-to-end tests, which drive adapters
themselves, excepted), and the rows of FORBIDDEN name headers that the sources under a
folder never include.

Inside engine/, bottom up: engine/wire/ and engine/error/; the domains (chats, checkouts,
accounts, devices, automations); engine/workspace_host/; engine/dispatch/; engine/core/. A layer
includes only its own layer and the ones below it, and a domain uses another domain only through
the port headers that the other domain's README lists under "## Ports"; workspace_host/ may
include any domain header, and no domain includes it.

Tests and their fixtures (`*_test.cpp`, `testing/`) sit above every floor and layer and break
none of these rules, since they assemble whatever they drive.

Prints each offending include with the rule it breaks and exits 1; exits 0 when all hold.
"""
import os
import re
import sys

FLOORS = (
    ("util", "process"),
    ("proto", "crdt", "store", "rpc"),
    ("visual", "voice_media"),
    ("harness",),
    ("chat_doc", "registry"),
    ("platform", "update", "remote", "sync", "preview", "mcp"),
    ("engine",),
    ("app",),
    ("bench", "tests"),
)
FLOOR = {module: number for number, row in enumerate(FLOORS, 1) for module in row}

ADAPTERS = ("mock", "claude", "codex", "opencode", "acp", "pi", "cursor")

# (folder whose production sources are checked, the header they never include, the reason)
FORBIDDEN = (
    ("engine/chats/sessions/", "engine/chats/dochost/doc_host.h",
     "sessions reach the document host only through its port"),
)

BASE = ("wire", "error")
DOMAINS = ("chats", "checkouts", "accounts", "devices", "automations")
RANK = {"wire": 0, "error": 0, **{d: 1 for d in DOMAINS}, "workspace_host": 2, "dispatch": 3,
        "core": 4}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
PORT = re.compile(r"`(engine/[^`]+\.h)`")


def module_of(path):
    parts = path.split("/")
    return parts[0] if len(parts) > 1 and parts[0] in FLOOR else None


def folder_of(path):
    parts = path.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "engine" else None


def read_ports(root, domain):
    """The headers listed in the "## Ports" section of the domain's README."""
    readme = os.path.join(root, "engine", domain, "README.md")
    ports = set()
    try:
        with open(readme, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError:
        return ports
    inside = False
    for line in lines:
        if line.startswith("## "):
            inside = line.strip() == "## Ports"
            continue
        if inside:
            ports.update(PORT.findall(line))
    return ports


def is_test(path):
    return path.endswith("_test.cpp") or "testing" in path.split("/")[:-1]


def floor_rule(path, header, _):
    own, other = module_of(path), module_of(header)
    if other is None or FLOOR[other] <= FLOOR[own]:
        return None
    return (f"{own}/ (floor {FLOOR[own]}) never includes {other}/ "
            f"(floor {FLOOR[other]}, above it)")


def adapter_rule(path, header, _):
    parts = header.split("/")
    if module_of(path) in ("harness", "bench", "tests") or len(parts) < 3 or parts[0] != "harness":
        return None
    if parts[1] not in ADAPTERS:
        return None
    return "code outside harness/ reaches an adapter only through the framework's headers"


def forbidden_rule(path, header, _):
    for folder, forbidden, reason in FORBIDDEN:
        if path.startswith(folder) and header == forbidden:
            return reason
    return None


def engine_rule(path, header, ports):
    own, other = folder_of(path), folder_of(header)
    if own not in RANK or other is None or other == own or other not in RANK:
        return None
    if RANK[other] > RANK[own]:
        return f"engine/{own}/ never includes engine/{other}/ (a layer above it)"
    if own in DOMAINS and other in DOMAINS and header not in ports[other]:
        return (f"engine/{own}/ reaches engine/{other}/ only through the ports "
                f"in engine/{other}/README.md")
    return None


RULES = (floor_rule, adapter_rule, forbidden_rule, engine_rule)


def sources(root):
    """The production .h and .cpp files of the table's modules, relative to root, in order."""
    for module in sorted(FLOOR):
        for directory, folders, files in os.walk(os.path.join(root, module)):
            folders.sort()
            for name in sorted(files):
                path = os.path.relpath(os.path.join(directory, name), root)
                if name.endswith((".h", ".cpp")) and not is_test(path):
                    yield path


def check(root, path, ports):
    failures = []
    with open(os.path.join(root, path), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            header = match.group(1)
            for rule in RULES:
                broken = rule(path, header, ports)
                if broken:
                    failures.append(f"{path}:{number}: includes {header}: {broken}")
    return failures


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    ports = {d: read_ports(root, d) for d in DOMAINS}
    failures = [failure for path in sources(root) for failure in check(root, path, ports)]
    for failure in failures:
        print(f"layers: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
