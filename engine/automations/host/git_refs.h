#pragma once

// What a git trigger watcher reports to the automation host: the refs of a repository that
// moved or appeared since it last looked.

#include <string>
#include <vector>

namespace rovedizi::automations::triggers {

enum class RefKind { Branch, Remote, Tag };

struct RefChange {
  std::string ref;   // refs/heads/main
  std::string name;  // main
  std::string sha;
  int event = 0;  // 0 branch_updated, 1 tag_created (the git trigger's event numbers)
  RefKind kind = RefKind::Branch;
  bool operator==(const RefChange&) const = default;
};

struct GitRefsReport {
  std::string repo;  // the folder the watcher was started with
  std::vector<RefChange> changes;
};

}  // namespace rovedizi::automations::triggers
