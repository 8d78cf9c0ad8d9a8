#pragma once

// Test kit: a repository whose own configuration and hooks name programs (as an agent could
// write one where its sandbox lets it write). Each program, when run, appends its name to a
// marker file, so a test reads from the marker what git started.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/checkouts/repos/testing/git_fixture.h"

namespace rovedizi::repos::testing {

class HostileConfigRepo {
 public:
  // Builds the repository at <tmp>/repo: one commit, a commit with a signature header on top
  // (reading it with signatures shown starts gpg.program), file.txt changed in the worktree.
  HostileConfigRepo() {
    isolate_git_env();
    init_repo(repo);
    commit(repo, "first");
    add_signed_commit();
    const std::string out = ">> '" + marker.string() + "'";
    git(repo, {"config", "core.fsmonitor", "echo fsmonitor " + out + "; false"});
    git(repo, {"config", "diff.external", "sh -c 'echo external " + out + "'"});
    git(repo, {"config", "diff.evil.textconv", "sh -c 'echo textconv " + out + "; cat \"$0\"'"});
    git(repo, {"config", "core.pager", "echo pager " + out});
    git(repo, {"config", "log.showSignature", "true"});
    git(repo, {"config", "gpg.program", tmp.script("gpg", "#!/bin/sh\necho gpg " + out).string()});
    git(repo, {"config", "remote.origin.url", "ext::sh -c echo% ext% " + out});
    for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change"})
      tmp.script("repo/.git/hooks/" + std::string(hook),
                 "#!/bin/sh\necho " + std::string(hook) + " " + out + "\n");
    std::ofstream(repo / ".gitattributes") << "* diff=evil\n";
    std::ofstream(repo / "file.txt", std::ios::app) << "changed\n";
  }

  // What the repository's programs and hooks wrote: empty when none ran.
  std::string ran() const {
    std::ifstream in(marker);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir tmp;
  const std::filesystem::path repo = tmp.path() / "repo";
  const std::filesystem::path marker = tmp.path() / "marker";

 private:
  void add_signed_commit() {
    const std::string tree = git(repo, {"rev-parse", "HEAD^{tree}"});
    const std::string parent = git(repo, {"rev-parse", "HEAD"});
    std::ofstream(tmp.path() / "commit.txt")
        << "tree " << tree << "\nparent " << parent
        << "\nauthor A <a@b> 1 +0000\ncommitter A <a@b> 1 +0000\n"
           "gpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----\n"
           "\nsigned\n";
    const std::string signed_commit =
        git(repo, {"hash-object", "-t", "commit", "-w", (tmp.path() / "commit.txt").string()});
    git(repo, {"update-ref", "refs/heads/main", signed_commit});
  }
};

}  // namespace rovedizi::repos::testing
