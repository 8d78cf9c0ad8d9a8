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

// A hostile repository that also names the programs git starts for attributes and remotes:
// filter drivers for every file (one of them from a file its configuration includes, with "="
// in its name, a long-running process filter), its own ssh command, upload and receive programs
// and credential helper. `upstream` is a repository it fetches from as the remote "up"; the
// remote "sshy" is reached over ssh.
class HostileProgramsRepo : public HostileConfigRepo {
 public:
  HostileProgramsRepo() {
    init_repo(upstream);
    commit(upstream, "upstream");
    auto program = [&](const std::string& name, const std::string& then) {
      return tmp.script(name, "#!/bin/sh\necho " + name + " >> '" + marker.string() + "'\n" + then)
          .string();
    };
    git(repo, {"config", "filter.evil.clean", program("clean", "cat")});
    git(repo, {"config", "filter.evil.smudge", program("smudge", "cat")});
    git(repo, {"config", "filter.evil.required", "true"});
    const std::string included = (tmp.path() / "included.conf").string();
    git(repo, {"config", "--file", included, "filter.in=cl.process", program("process", "exit 1")});
    git(repo, {"config", "--file", included, "filter.in=cl.required", "true"});
    git(repo, {"config", "include.path", included});
    git(repo, {"config", "core.sshCommand", program("ssh", "exit 1")});
    git(repo, {"config", "remote.up.url", upstream.string()});
    git(repo, {"config", "remote.up.uploadpack", program("uploadpack", "exit 1")});
    git(repo, {"config", "remote.up.receivepack", program("receivepack", "exit 1")});
    git(repo, {"config", "remote.sshy.url", "ssh://example.invalid/repo"});
    git(repo, {"config", "credential.helper", program("helper", "exit 1")});
    std::ofstream(repo / ".gitattributes") << "* diff=evil filter=evil\n*.txt filter=in=cl\n";
  }

  const std::filesystem::path upstream = tmp.path() / "upstream";
};

}  // namespace rovedizi::repos::testing
