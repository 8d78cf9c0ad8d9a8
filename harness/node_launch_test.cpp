/*
 * Writes small entry files into a temporary directory and checks what find_node makes of their
 * bytes, names and surroundings. The files need only the right leading bytes, because find_node
 * inspects entries and does not start them. Script cases accept a machine without node by checking
 * the error text instead.
 */
#include "harness/node_launch.h"
#include "util/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace rovedizi::harness::install {
namespace {

namespace fs = std::filesystem;

class NodeLaunchTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the bytes are on disk before the
  // path is returned. Opening truncates, so a name used again holds just the latest bytes.
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  // Must stay declared above dir_, whose initializer reads it.
  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// A PE image: "MZ", the offset of "PE\0\0" at byte 60, then the signature there.
std::string pe_image(std::uint32_t offset, bool signature = true) {
  // At least 64 bytes, so that the offset field at 60 to 63 exists; pe_image(128) is 132 bytes
  // long, ending right after the signature.
  std::string bytes(std::max<std::size_t>(64, offset + 4), '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  for (int i = 0; i < 4; ++i) bytes[60 + i] = static_cast<char>((offset >> (8 * i)) & 0xff);
  // The explicit length keeps the two zero bytes, which would otherwise end the literal.
  if (signature) bytes.replace(offset, 4, std::string("PE\0\0", 4));
  return bytes;
}

TEST_F(NodeLaunchTest, NativeEntriesRunThemselvesScriptsRunUnderNode) {
  struct Case {
    const char* name;
    std::string bytes;
    bool native;
  };
  std::string pe_past_end = pe_image(64);
  // The signature would need 64 + 4 = 68 bytes.
  pe_past_end.resize(66);  // the signature's four bytes would end past the file
  // The ELF literal is split after \x7f because E is a hex digit and would be taken into the
  // escape.
  const Case cases[] = {
      {"ELF",
       std::string("\x7f"
                   "ELF\x02\x01",
                   6),
       true},
      {"Mach-O 64-bit", std::string("\xcf\xfa\xed\xfe", 4), true},
      {"Mach-O 32-bit", std::string("\xfe\xed\xfa\xce", 4), true},
      {"universal Mach-O", std::string("\xca\xfe\xba\xbe", 4), true},
      {"universal Mach-O, other byte order", std::string("\xbe\xba\xfe\xca", 4), true},
      {"PE image", pe_image(128), true},
      {"MZ without a PE signature", pe_image(128, false), false},
      {"MZ whose PE offset points past the end", pe_past_end, false},
      {"MZ alone", std::string("MZ\x90\x00", 4), false},
      {"shorter than four bytes", "#!", false},
      {"a script", "#!/usr/bin/env node\n", false},
  };
  for (const auto& c : cases) {
    auto entry = write("entry", c.bytes);
    auto launch = find_node(entry);
    // Without node on the machine, a script entry must fail with exactly this message, which also
    // shows it was not taken for native.
    if (!c.native && !launch) {
      EXPECT_EQ(
          launch.error().to_string(),
          "harness binary not found: node (required to run the agent's npm-distributed ACP "
          "adapter; searched PATH, the login shell's PATH, and fnm/nvm/volta/pnpm/bun install "
          "dirs)")
          << c.name;
      continue;
    }
    ASSERT_TRUE(launch) << c.name << ": " << launch.error().to_string();
    if (c.native) {
      EXPECT_EQ(launch->program, entry) << c.name;
      EXPECT_TRUE(launch->args.empty()) << c.name;
    } else {
      EXPECT_EQ(launch->program.filename(), "node") << c.name;
      EXPECT_EQ(launch->args, (std::vector<std::string>{entry.string()})) << c.name;
    }
  }
  // An entry that cannot be read is an I/O error.
  auto missing = find_node(dir_ / "missing.js");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().to_string(),
      HarnessError::io(std::make_error_code(std::errc::no_such_file_or_directory)).to_string());
}

// The node beside npm is the one a script runs under, though another node comes first on PATH.
TEST_F(NodeLaunchTest, NodeBesideNpmComesFirst) {
  for (const char* program : {"first/node", "npm/npm", "npm/node"}) {
    fs::create_directories((dir_ / program).parent_path());
    write(program, "#!/bin/sh\n");
    fs::permissions(dir_ / program, fs::perms::owner_all);
  }
  const char* old = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH",
           ((dir_ / "first").string() + ":" + (dir_ / "npm").string() + ":" + saved).c_str(), 1);
  // PATH is restored before the assertions, since a failing ASSERT_TRUE leaves the test at once
  // and would pass the changed PATH on to later tests.
  auto launch = find_node(write("hub.js", "#!/usr/bin/env node\n"));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(launch) << launch.error().to_string();
  EXPECT_EQ(launch->program, dir_ / "npm" / "node");
}

TEST_F(NodeLaunchTest, BatchFilesAreRefused) {
  // The upper-case name checks that the extension is compared without regard to case.
  for (const char* name : {"hub.CMD", "hub.bat"}) {
    auto entry = write(name, "@echo off\n");
    auto launch = find_node(entry);
    ASSERT_FALSE(launch) << name;
    EXPECT_EQ(launch.error().to_string(),
              "adapter install failed: managed adapter entry " + entry.string() +
                  " is a Windows batch wrapper; install a package exposing a JavaScript entry or "
                  "native .exe instead");
  }
}

}  // namespace
}  // namespace rovedizi::harness::install
