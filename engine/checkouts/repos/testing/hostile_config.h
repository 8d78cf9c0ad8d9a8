#pragma once

// Test kit: a repository whose own configuration and hooks name programs (as an agent could
// write one where its sandbox lets it write). Each program, when run, appends its name to a
// marker file, so a test reads from the marker what git started.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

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

// What every git started while it lives reads last (the value it uses) for each of the keys
// `want` names, through git's own event trace: set in this process's environment, so it
// reaches the gits of the programs the engine starts too.
class GitParamTrace {
 public:
  GitParamTrace(std::filesystem::path file, std::map<std::string, std::string> want)
      : file_(std::move(file)), want_(std::move(want)) {
    std::string params;
    for (const auto& [param, value] : want_) params += (params.empty() ? "" : ",") + param;
    ::setenv("GIT_TRACE2_EVENT", file_.c_str(), 1);
    ::setenv("GIT_TRACE2_CONFIG_PARAMS", params.c_str(), 1);
  }
  ~GitParamTrace() {
    ::unsetenv("GIT_TRACE2_EVENT");
    ::unsetenv("GIT_TRACE2_CONFIG_PARAMS");
  }

  // Each key a git (other than the guard's own read of the configuration, which the
  // repository's values are for) read as other than `want` says, as "<subcommand> <key>=<value>".
  std::vector<std::string> misread() const {
    std::vector<std::string> out;
    for (const auto& [sid, git] : gits()) {
      if (std::ranges::find(git.argv, "--show-scope") != git.argv.end()) continue;
      for (const auto& [param, value] : want_) {
        auto read = git.last.find(param);
        const std::string got = read == git.last.end() ? "<unset>" : read->second;
        if (got != value) out.push_back(git.argv.at(1) + " " + param + "=" + got);
      }
    }
    return out;
  }
  // Whether a git that read one of the keys ran `subcommand`.
  bool ran(const std::string& subcommand) const {
    for (const auto& [sid, git] : gits()) {
      if (git.argv.size() > 1 && git.argv[1] == subcommand) return true;
    }
    return false;
  }

 private:
  struct Git {
    std::vector<std::string> argv;
    std::map<std::string, std::string> last;  // key: value
  };
  // Every git that read one of the keys, by session id.
  std::map<std::string, Git> gits() const {
    std::map<std::string, Git> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      auto event = boost::json::parse(line, ec);
      if (ec || !event.is_object()) continue;
      const auto& o = event.as_object();
      const auto* kind = o.if_contains("event");
      const auto* sid = o.if_contains("sid");
      if (!kind || !sid || !kind->is_string() || !sid->is_string()) continue;
      Git& git = out[std::string(sid->as_string())];
      if (kind->as_string() == "start") {
        for (const auto& arg : o.at("argv").as_array()) git.argv.emplace_back(arg.as_string());
      } else if (kind->as_string() == "def_param") {
        git.last[std::string(o.at("param").as_string())] = std::string(o.at("value").as_string());
      }
    }
    std::erase_if(out, [](const auto& entry) { return entry.second.last.empty(); });
    return out;
  }

  std::filesystem::path file_;
  std::map<std::string, std::string> want_;
};

// What the guard gives every git for keys HostileProgramsRepo sets to its own programs.
inline std::map<std::string, std::string> guarded_hostile_values() {
  return {{"core.fsmonitor", "false"}, {"core.hookspath", "/dev/null"},
          {"core.sshcommand", "ssh"},  {"credential.helper", ""},
          {"filter.evil.clean", ""},   {"protocol.file.allow", "never"}};
}

}  // namespace rovedizi::repos::testing
