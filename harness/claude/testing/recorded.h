#pragma once

// The stdout lines of a recorded run of the real Claude Code program (harness/testdata/claude):
// each recorded line reads "<seconds> << <frame>"; lines the engine wrote ("<seconds> >> ...")
// and notes are left out.

#include <fstream>
#include <string>
#include <vector>

namespace rovedizi::harness::claude::testing {

inline std::vector<std::string> recorded_stdout(const std::string& name) {
  std::ifstream in(std::string(ROVEDIZI_SOURCE_DIR) + "/harness/testdata/claude/" + name);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto mark = line.find(" << {");
    if (mark == std::string::npos) continue;
    out.push_back(line.substr(mark + 4));
  }
  return out;
}

}  // namespace rovedizi::harness::claude::testing
