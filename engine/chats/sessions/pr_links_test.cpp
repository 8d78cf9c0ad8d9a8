// Pull requests linked from an agent's shell commands: what is linked at once, and which
// folder the branch lookup would run in, for the command lines agents write.

#include "engine/chats/sessions/pr_links.h"

#include <gtest/gtest.h>

namespace rovedizi::sessions {
namespace {

struct Seen {
  std::vector<std::string> linked;
  std::vector<std::string> looked_up;
};

// The callbacks hold a reference to `seen`, so it must outlive the returned linker and every hook
// made from it.
PullRequestLinker recording(Seen& seen) {
  PullRequestLinker linker;
  linker.link = [&seen](const std::string&, const proto::PullRequestRef& pr) {
    seen.linked.push_back(pr.url);
  };
  linker.link_for_folder = [&seen](const std::string&, const std::string& folder) {
    seen.looked_up.push_back(folder);
  };
  return linker;
}

// Each row runs through the hook with /work/repo as the session's folder. Rows that expect two
// empty lists are lines where the folder cannot be known, the repository or branch is named, or no
// single request was really created. A printed address wins over those doubts: "--repo o/r" links
// when the output has the url and does nothing without it.
TEST(PullRequestLinks, CommandLinesAndWhatTheyLink) {
  const std::string url = "https://github.com/o/r/pull/12";
  const struct {
    const char* command;
    std::string output;
    // Passed as the hook's error flag. A failed create may still print the address of a request
    // that already exists, which is linked, but it never leads to a lookup.
    bool failed;
    std::vector<std::string> linked;
    std::vector<std::string> looked_up;
  } cases[] = {
      {"gh pr create --fill", "Creating pull request\n" + url + "\n", false, {url}, {}},
      {"cd web && gh pr create --fill", "", false, {}, {"/work/repo/web"}},
      {"cd /tmp/x && gh pr create", "", false, {}, {"/tmp/x"}},
      {"(cd web && gh pr create)", "", false, {}, {}},
      {"pushd web; gh pr create; popd", "", false, {}, {"/work/repo/web"}},
      {"popd && gh pr create", "", false, {}, {}},
      {"cd && gh pr create", "", false, {}, {}},
      {"cd $DIR && gh pr create", "", false, {}, {}},
      {"cd ~/x && gh pr create", "", false, {}, {}},
      {"GH_REPO=o/r gh pr create", "", false, {}, {}},
      {"gh pr create --repo o/r", "", false, {}, {}},
      {"gh pr create -Ho:branch", "", false, {}, {}},
      {"gh pr create --repo o/r", url + "\n", false, {url}, {}},
      {"bash -lc 'cd web && gh pr create'", "", false, {}, {"/work/repo/web"}},
      {"gh pr create -t a; gh pr create -t b", "", false, {}, {}},
      {"gh pr create --help", "", false, {}, {}},
      {"gh pr create --dry-run", "", false, {}, {}},
      {"gh pr create",
       "a pull request for branch \"x\" already exists:\n" + url + "\n",
       true,
       {url},
       {}},
      {"cd web && gh pr create", "", true, {}, {}},
  };
  for (const auto& c : cases) {
    // Fresh for every row, so the comparison also catches a link or lookup that should not have
    // happened.
    Seen seen;
    auto hook = make_command_output_hook(recording(seen));
    hook("chat", "/work/repo", c.command, c.output, c.failed);
    EXPECT_EQ(seen.linked, c.linked) << c.command;
    EXPECT_EQ(seen.looked_up, c.looked_up) << c.command;
  }
}

// An empty lookup callback must be skipped, since calling an empty std::function throws. The same
// command with a lookup present would ask for /work/repo/web.
TEST(PullRequestLinks, WithoutALookupServiceOnlyPrintedAddressesAreLinked) {
  Seen seen;
  PullRequestLinker linker = recording(seen);
  linker.link_for_folder = nullptr;
  auto hook = make_command_output_hook(linker);
  // No output at all, unlike the table's rows, which pass at least an empty string.
  hook("chat", "/work/repo", "cd web && gh pr create --fill", std::nullopt, false);
  EXPECT_TRUE(seen.linked.empty());
  EXPECT_TRUE(seen.looked_up.empty());
}

}  // namespace
}  // namespace rovedizi::sessions
