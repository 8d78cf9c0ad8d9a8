#include "util/file_name.h"

#include <string>

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

TEST(FileName, KeepAlnumCases) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c :
       {Case{"photo.png", "photo.png"}, Case{"a/b/My Photo (1).png", "My_Photo__1_.png"},
        Case{"", "upload"}, Case{"..", "upload"}, Case{" ", "_"}, Case{"../x", "x"},
        Case{"dir/", "dir"}, Case{"caf\xc3\xa9.txt", "caf_.txt"}, Case{"bad\xff.txt", "bad_.txt"},
        Case{std::string(100, 'x') + ".txt", std::string(76, 'x') + ".txt"}}) {
    EXPECT_EQ(keep_alnum(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace rovedizi::util
