#!/usr/bin/env python3
"""Checks the engine's layer rule over the include lines of its libraries.

Bottom up: engine/wire/ and engine/error/; the domains (chats, checkouts, accounts, devices,
automations); engine/dispatch/; engine/core/. A layer includes only its own layer and the ones
below it, and a domain uses another domain only through the port headers that the other
domain's README lists under "## Ports". Tests and their fixtures (`*_test.cpp`, `testing/`)
sit above every layer, since they assemble whatever they drive.

Prints each offending include with the rule it breaks and exits 1; exits 0 when all hold.
"""
import os
import re
import sys

BASE = ("wire", "error")
DOMAINS = ("chats", "checkouts", "accounts", "devices", "automations")
RANK = {"wire": 0, "error": 0, **{d: 1 for d in DOMAINS}, "dispatch": 2, "core": 3}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](engine/[^">]+)[">]')
PORT = re.compile(r"`(engine/[^`]+\.h)`")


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
    return path.endswith("_test.cpp") or "/testing/" in path


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    ports = {d: read_ports(root, d) for d in DOMAINS}
    failures = []
    for directory, _, files in os.walk(os.path.join(root, "engine")):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(directory, name), root)
            if is_test(path):
                continue
            own = folder_of(path)
            if own not in RANK:
                continue
            with open(os.path.join(root, path), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    header = match.group(1)
                    other = folder_of(header)
                    if other is None or other == own or other not in RANK:
                        continue
                    rule = None
                    if RANK[other] > RANK[own]:
                        rule = f"engine/{own}/ never includes engine/{other}/ (a layer above it)"
                    elif own in DOMAINS and other in DOMAINS and header not in ports[other]:
                        rule = (f"engine/{own}/ reaches engine/{other}/ only through the ports "
                                f"in engine/{other}/README.md")
                    if rule:
                        failures.append(f"{path}:{number}: includes {header}: {rule}")
    for failure in failures:
        print(f"layers: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
