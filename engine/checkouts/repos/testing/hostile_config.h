#pragma once

// Test kit: a repository whose own configuration and hooks name programs (as an agent could
// write one where its sandbox lets it write). Each program, when run, appends its name to a
// marker file, so a test reads from the marker what git started.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "engine/checkouts/repos/testing/git_fixture.h"

namespace rovedizi::repos::testing {

// What a marker file holds: empty when it was never written.
inline std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  std::string ran() const { return text_of(marker); }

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

// A repository with two submodules whose own configuration names a clean filter for every
// file: "lib" added as a submodule (its repository under the parent's .git/modules, its own
// core.worktree pointing back) and "nested" a repository committed inside the parent (its .git
// a folder of its own). Each has a file changed and a file whose time `stir` moves, so that
// the next status in it runs the filter to compare contents. "docs" is a folder of the parent.
class HostileSubmodulesRepo {
 public:
  HostileSubmodulesRepo() {
    isolate_git_env();
    init_repo(lib);
    commit(lib, "lib");
    commit(lib, "lib", "same.txt");
    init_repo(repo);
    commit(repo, "first");
    commit(repo, "docs", "docs/readme.txt");
    git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
    init_repo(repo / "nested");
    commit(repo / "nested", "nested");
    commit(repo / "nested", "nested", "same.txt");
    git(repo, {"add", "nested"});
    git(repo, {"commit", "-q", "-m", "submodules"});
    for (const char* name : {"lib", "nested"}) {
      const auto sub = repo / name;
      const std::string program =
          tmp.script(std::string(name) + "-clean", "#!/bin/sh\necho " + std::string(name) +
                                                       "-clean >> '" + marker.string() + "'\ncat\n")
              .string();
      git(sub, {"config", "filter.evil.clean", program});
      std::ofstream(sub / ".gitattributes") << "* filter=evil\n";
      std::ofstream(sub / "file.txt", std::ios::app) << "changed\n";
    }
  }

  // Gives each submodule's same.txt a time its index has not seen (its contents stay).
  void stir() {
    ++stirred_;
    for (const char* name : {"lib", "nested"})
      std::filesystem::last_write_time(
          repo / name / "same.txt",
          std::filesystem::file_time_type::clock::now() - std::chrono::hours(stirred_));
  }

  // What the submodules' filters wrote: empty when none ran.
  std::string ran() const { return text_of(marker); }

  TempDir tmp;
  const std::filesystem::path lib = tmp.path() / "lib-source";
  const std::filesystem::path repo = tmp.path() / "repo";
  const std::filesystem::path marker = tmp.path() / "marker";

 private:
  int stirred_ = 0;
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

  // Each key a git (other than the guard's own reads of the configuration, which the
  // repository's values are for, and of the index, which starts nothing) read as other than
  // `want` says, as "<subcommand> <key>=<value>".
  std::vector<std::string> misread() const {
    std::vector<std::string> out;
    for (const auto& [sid, git] : gits()) {
      if (std::ranges::find(git.argv, "--show-scope") != git.argv.end() ||
          std::ranges::find(git.argv, "ls-files") != git.argv.end())
        continue;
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
