/*
 * Checks that file reading returns exact bytes and passes on the system's error for a missing file
 * and for a folder.
 */
#include "util/read_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "util/testing/temp_dir.h"

namespace rovedizi::util {
namespace {
namespace fs = std::filesystem;

TEST(ReadFile, BytesOrTheSystemError) {
  testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  // 20000 bytes need several 8192-byte reads, and the zero byte at 9000 shows that length, not a
  // terminator, ends the content.
  std::string big(20000, 'x');
  big[9000] = '\0';
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the read.
  std::ofstream(dir / "f", std::ios::binary) << big;
  EXPECT_EQ(read_file(dir / "f").value(), big);
  EXPECT_EQ(read_file(dir / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir).error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace rovedizi::util
