#!/bin/sh
# Installs the OpenCode program the adapter's tests run, once per build tree. Never fails:
# when npm cannot install it the tests that need it skip with a message. Concurrent callers
# (tests run in parallel) wait for one another on a lock file.
dir="$1"
version=1.19.5
mkdir -p "$dir"
exec 9>"$dir/.install.lock"
if command -v flock >/dev/null 2>&1; then
  flock 9
fi
if [ -x "$dir/node_modules/.bin/opencode" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "npm not found; the real-program tests will skip"
  exit 0
fi
npm install --prefix "$dir" "opencode-ai@$version" || \
  echo "npm could not install opencode-ai@$version; the real-program tests will skip"
exit 0
