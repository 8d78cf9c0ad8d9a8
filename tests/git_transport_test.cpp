// The gits a caller has the engine run, against a real engine process: a clone source or a
// remote over a transport the engine does not use ends with an error at once, and gits that wait
// on another host for ever neither keep the engine from answering nor from stopping, nor
// outlive it.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/account_engine.h"
#include "tests/testing/chat_engine.h"
#include "util/json_write.h"
#include "util/read_file.h"

namespace rovedizi {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using app::testing::eventually;
using app::testing::TempDir;
using tests::Engine;
using tests::git;

// A repository with one commit and `origin` at `url`.
fs::path repository(const TempDir& dir, const std::string& url) {
  const fs::path repo = fs::canonical(dir.path()) / "project";
  fs::create_directories(repo);
  std::ofstream(repo / "f.txt") << "text\n";
  git(repo, "init -q");
  git(repo, "add f.txt");
  git(repo, "-c user.name=t -c user.email=t@e commit -qm start");
  git(repo, "remote add origin '" + url + "'");
  return repo;
}

std::string quoted(const std::string& text) {
  return util::json_compact(json::value(text));
}

TEST(GitTransport, ACloneOrFetchOverAnotherTransportEndsWithAnErrorAtOnce) {
  TempDir dir;
  const fs::path repo = repository(dir, "fd::0");
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  for (const std::string url :
       {"fd::0", "ext::sh -c true", "foo::bar", "foo://example.com/x", " -uupload"}) {
    auto cloned = engine.call("CloneRepo", R"({"url":)" + quoted(url) + "}");
    ASSERT_FALSE(cloned) << url << ": " << util::json_compact(*cloned);
    EXPECT_TRUE(cloned.error().starts_with("bad params: invalid value")) << cloned.error();
  }
  // A remote the repository names itself is refused by git, for each of them.
  for (const std::string url : {"fd::0", "ext::sh -c true", "foo::bar"}) {
    git(repo, "remote set-url origin '" + url + "'");
    auto fetched = engine.call("FetchAll", R"({"repoPath":)" + quoted(repo.string()) + "}");
    ASSERT_FALSE(fetched) << url;
    EXPECT_NE(fetched.error().find("not allowed"), std::string::npos) << fetched.error();
  }
  EXPECT_TRUE(engine.stop());
}

// True once no live process has `pid` (gone, or a zombie waiting for init).
bool process_gone(pid_t pid) {
  auto gone = [&] {
    const auto stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
  };
  return eventually(gone, std::chrono::seconds(10));
}

// Fetches whose remote never answers (an ssh program that sleeps), more of them than the
// engine's blocking pool has threads: the engine still answers, and its stop, asked for or by
// SIGTERM, ends it and every one of those gits.
TEST(GitTransport, FetchesThatNeverEndLeaveTheEngineAnsweringAndEndWithItsStop) {
  constexpr int kFetches = 24;
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "StopEngine");
    TempDir dir;
    const fs::path repo = repository(dir, "ssh://example.invalid/repo.git");
    const fs::path marks = dir.path() / "ssh-started";
    const fs::path ssh = dir.path() / "sleeping-ssh";
    std::ofstream(ssh) << "#!/bin/sh\necho $$ >> '" << marks.string() << "'\nexec sleep 600\n";
    fs::permissions(ssh, fs::perms::owner_all);
    Engine engine(dir, {{"GIT_SSH", ssh.string()}, {"GIT_SSH_VARIANT", "simple"}});
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    tests::create_chat_in(engine, "chat-1", repo);

    boost::asio::io_context io;
    std::vector<tests::Reply> fetched;
    for (int i = 0; i < kFetches; ++i) {
      boost::asio::co_spawn(
          io,
          tests::call_once(engine.process().port(), engine.process().token(), "FetchAll",
                           json::object{{"repoPath", repo.string()}}),
          [&](std::exception_ptr, tests::Reply reply) { fetched.push_back(std::move(reply)); });
    }
    std::thread client([&] { io.run(); });
    std::vector<pid_t> started;
    auto all_started = [&] {
      std::ifstream in(marks);
      started.clear();
      for (pid_t pid = 0; in >> pid;) started.push_back(pid);
      return started.size() >= kFetches;
    };
    const bool waiting = eventually(all_started, tests::kLong);
    EXPECT_TRUE(waiting) << started.size() << " of " << kFetches << " fetches reached ssh";

    const json::value read =
        engine.value("ReadWorkspaceFile", R"({"chatId":"chat-1","path":"f.txt"})");
    EXPECT_TRUE(read.is_object() && read.at("text") == json::value("text\n"))
        << util::json_compact(read);

    if (by_signal) {
      engine.process().child().signal(SIGTERM);
      EXPECT_EQ(engine.process().child().wait_exit(std::chrono::seconds(30)), 0);
    } else {
      EXPECT_TRUE(engine.stop());
    }
    client.join();
    EXPECT_EQ(fetched.size(), static_cast<std::size_t>(kFetches));
    for (pid_t pid : started) {
      const bool gone = process_gone(pid);
      if (!gone) ::kill(pid, SIGKILL);
      EXPECT_TRUE(gone) << "ssh " << pid << " outlived the engine";
    }
  }
}

}  // namespace
}  // namespace rovedizi
