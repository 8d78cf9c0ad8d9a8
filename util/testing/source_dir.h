#pragma once

// The checkout the test binaries were built from, where their fixtures (scripts, recorded
// frames, fake servers) live. Every test translation unit sees this header first (the build
// force-includes it), so `ROVEDIZI_SOURCE_DIR` reads like a path constant. The path itself is
// compiled into one generated file per build folder, not into each test's command line, so
// that every other test object stays the same from one clone to the next and a compiler
// cache can share it.

namespace rovedizi::testing_paths {

const char* source_dir();

}  // namespace rovedizi::testing_paths

#define ROVEDIZI_SOURCE_DIR (::rovedizi::testing_paths::source_dir())
