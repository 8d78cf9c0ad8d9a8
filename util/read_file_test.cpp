#include "util/read_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace rovedizi::util {
namespace {
namespace fs = std::filesystem;

TEST(ReadFile, BytesOrTheSystemError) {
  fs::path dir = fs::temp_directory_path() / ("read-file-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string big(20000, 'x');
  big[9000] = '\0';
  std::ofstream(dir / "f", std::ios::binary) << big;
  EXPECT_EQ(read_file(dir / "f").value(), big);
  EXPECT_EQ(read_file(dir / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir).error(), std::errc::is_a_directory);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rovedizi::util
