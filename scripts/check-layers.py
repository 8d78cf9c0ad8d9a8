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
accounts, devices, automations); engine/registry_replica/; engine/dispatch/; engine/core/. A layer
includes only its own layer and the ones below it, and a domain uses another domain only through
the port headers that the other domain's README lists under "## Ports"; registry_replica/ may
include any domain header, and no domain includes it.

Inside a module, no two folders include each other, directly or around a longer loop (a folder
is the directory a file sits in, so a folder and its own sub-folder are two). The loops that
KNOWN_CYCLES names, each with its reason, are let stand; a loop that takes in a folder more than
the entry names is refused whole.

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

# (the folders of one module that include each other, the reason the loop stands for now)
KNOWN_CYCLES = (
    (("engine/accounts/agent_accounts", "engine/accounts/agent_accounts/logins",
      "engine/accounts/agent_accounts/oauth", "engine/accounts/agent_accounts/stores",
      "engine/accounts/agent_accounts/usage"),
     "the accounts service and its sign-ins, tokens, stores and usage probes share its records"),
    (("engine/chats/voice", "engine/chats/voice/remote"),
     "the remote preparation drives the voice service, which starts it"),
    (("engine/checkouts/diffs", "engine/checkouts/diffs/snapshots"),
     "turn snapshots capture through the diff service's git runner; the service keeps their store"),
    (("engine/checkouts/workspace", "engine/checkouts/workspace/search"),
     "the search indexes check paths by the workspace's rules; the workspace service holds them"),
    (("engine/devices/simulators", "engine/devices/simulators/hub"),
     "the hub's records type the service's errors; the hub's lifecycle reports to the service"),
    (("harness", "harness/executable", "harness/jsonrpc"),
     "the finders and the JSON-RPC peer use the framework's error and line reader; it uses them"),
    (("harness/install", "harness/install/updates"),
     "each family's update plan uses the installer's versions and feeds; the updater picks it"),
    (("visual", "visual/script"),
     "the script machine draws into the visual model; the visual run drives the machine"),
)

BASE = ("wire", "error")
DOMAINS = ("chats", "checkouts", "accounts", "devices", "automations")
RANK = {"wire": 0, "error": 0, **{d: 1 for d in DOMAINS}, "registry_replica": 2, "dispatch": 3,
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


def includes(root, path):
    """Each (line number, included path) of the file, in order."""
    with open(os.path.join(root, path), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def check(root, path, ports):
    failures = []
    for number, header in includes(root, path):
        for rule in RULES:
            broken = rule(path, header, ports)
            if broken:
                failures.append(f"{path}:{number}: includes {header}: {broken}")
    return failures


def folder_includes(root, paths):
    """Each (including folder, included folder) of one module, with its include lines in order."""
    edges = {}
    for path in paths:
        for number, header in includes(root, path):
            if module_of(header) is None or module_of(header) != module_of(path):
                continue
            own, other = os.path.dirname(path), os.path.dirname(header)
            if own != other:
                edges.setdefault((own, other), []).append(f"{path}:{number}: includes {header}")
    return edges


def loops(edges):
    """The sets of two or more folders that reach each other over the edges (Tarjan's strongly
    connected components, walked with an explicit stack so no tree is too deep for it)."""
    graph = {}
    for own, other in edges:
        graph.setdefault(own, []).append(other)
        graph.setdefault(other, [])
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    for start in sorted(graph):
        if start in index:
            continue
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        walk = [(start, iter(sorted(graph[start])))]
        while walk:
            folder, nexts = walk[-1]
            step = next(nexts, None)
            if step is None:
                walk.pop()
                if walk:
                    low[walk[-1][0]] = min(low[walk[-1][0]], low[folder])
                if low[folder] == index[folder]:
                    loop = set()
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        loop.add(member)
                        if member == folder:
                            break
                    if len(loop) > 1:
                        found.append(loop)
            elif step not in index:
                index[step] = low[step] = len(index)
                stack.append(step)
                on_stack.add(step)
                walk.append((step, iter(sorted(graph[step]))))
            elif step in on_stack:
                low[folder] = min(low[folder], index[step])
    return found


def cycle_failures(edges, known=KNOWN_CYCLES):
    failures = []
    for loop in loops(edges):
        if any(loop <= set(folders) for folders, _ in known):
            continue
        names = ", ".join(f"{folder}/" for folder in sorted(loop))
        for (own, other), lines in sorted(edges.items()):
            if own in loop and other in loop:
                rule = (f"{own}/ and {other}/ include each other" if len(loop) == 2 else
                        f"{own}/ and {other}/ include each other (a loop of {names})")
                failures.extend(f"{line}: {rule}" for line in lines)
    return failures


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    ports = {d: read_ports(root, d) for d in DOMAINS}
    paths = list(sources(root))
    failures = [failure for path in paths for failure in check(root, path, ports)]
    failures += cycle_failures(folder_includes(root, paths))
    for failure in failures:
        print(f"layers: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
