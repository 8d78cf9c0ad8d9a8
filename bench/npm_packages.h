#pragma once

// npm packages a benchmark's anchor needs, installed once into a folder of the build tree: a
// marker file names what was installed, and a folder whose marker differs is installed again.
// Blocking; throws when npm fails.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "process/blocking_child.h"

namespace rovedizi::bench {

// The Yjs anchors' packages, one set for every benchmark that shares `npm-yjs`.
inline const std::vector<std::string> kYjsPackages = {"yjs@13.6.33", "ws@8.23.3"};

inline void ensure_npm_packages(const std::filesystem::path& dir,
                                const std::vector<std::string>& packages) {
  using process::BlockingChild;
  using process::ChildCommand;
  std::string wanted;
  for (const auto& p : packages) wanted += (wanted.empty() ? "" : " ") + p;
  const auto marker = dir / ".installed";
  std::string done;
  if (std::ifstream in(marker); in) std::getline(in, done);
  if (done == wanted && std::filesystem::exists(dir / "node_modules")) return;
  std::filesystem::create_directories(dir);
  ChildCommand install("npm");
  install.arg("install").arg("--no-audit").arg("--no-fund").arg("--silent").arg("--prefix");
  install.arg(dir.string());
  for (const auto& p : packages) install.arg(p);
  install.stdout_mode = process::Stdio::Null;
  auto installing = BlockingChild::start(std::move(install));
  if (!installing || installing->reap() != 0) throw std::runtime_error("npm install failed");
  std::ofstream(marker) << wanted << "\n";
}

}  // namespace rovedizi::bench
