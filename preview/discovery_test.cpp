#include "preview/discovery.h"

#include <unistd.h>

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include "preview/catalog.h"
#include "util/testing/reserved_port.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::preview {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using platform::listening_ports::ListeningSocket;
using platform::listening_ports::ProcessEntry;
using platform::listening_ports::ProcessTable;

// The roots resolved by a discovery pass that has resolved none before.
std::vector<fs::path> resolved_roots(const std::vector<std::string>& roots) {
  return ResolvedRoots().resolve(roots, std::chrono::steady_clock::now());
}

// The shared test folder, with sub-folders made on demand.
class TempTree {
 public:
  std::string dir(const std::string& relative) const {
    fs::create_directories(root_ / relative);
    return (root_ / relative).string();
  }

 private:
  util::testing::TempDir tmp_;
  fs::path root_ = fs::canonical(tmp_.path());
};

ProcessEntry process(std::uint32_t ppid, std::string cwd,
                     std::vector<std::string> args = {"node", "s.js"}) {
  ProcessEntry entry;
  entry.ppid = ppid;
  entry.started_at = 5000;
  entry.cwd = std::move(cwd);
  entry.args = std::move(args);
  return entry;
}

TEST(ServersInTable, ProjectRootsAndAddresses) {
  TempTree tree;
  const std::string outer = tree.dir("a/b"), inner = tree.dir("a/b/c"), sibling = tree.dir("a/bc");
  ProcessTable table;
  table.processes[10] = process(1, tree.dir("a/b/c/x"));
  table.processes[11] = process(1, tree.dir("a/bc/x"));
  table.processes[12] = process(1, tree.dir("elsewhere"));
  table.processes[13] = process(1, "/no/such/folder");
  table.listeners = {{10, "*:5173"},       {11, "[::1]:3000"},   {12, "127.0.0.1:80"},
                     {13, "127.0.0.1:81"}, {14, "127.0.0.1:82"}, {10, "garbage"}};
  auto roots = resolved_roots({outer, inner, sibling, outer + "/", "/no/such/root"});
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots.front(), fs::path(inner));  // deepest first
  auto found = servers_in_table(table, roots, 999);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].project_root, fs::path(inner));
  EXPECT_EQ(found[0].address, SocketAddress::v4({127, 0, 0, 1}, 5173));
  EXPECT_EQ(found[1].address, SocketAddress::v6_loopback(5173));
  EXPECT_EQ(found[2].project_root, fs::path(sibling));
  EXPECT_EQ(found[2].address, SocketAddress::v6_loopback(3000));
  EXPECT_EQ(found[2].started_at, 5000u);
  EXPECT_TRUE(servers_in_table(table, {}, 999).empty());
}

TEST(ServersInTable, DropsTheProxyPortTheEngineAndSignIns) {
  TempTree tree;
  const std::string shop = tree.dir("shop");
  ProcessTable table;
  struct Case {
    std::vector<std::string> args;
    bool kept;
  } cases[] = {
      {{"gh", "auth", "login"}, false},
      {{"tool", "login"}, false},
      {{"tool", "oauth2"}, false},
      {{"npm", "run", "dev", "--", "login"}, true},
      {{"tool", "--login"}, true},
      {{"tool", "Login"}, true},
      {{"login"}, true},  // the command itself is not examined
  };
  std::uint32_t pid = 100;
  for (const auto& c : cases) {
    table.processes[pid] = process(1, shop, c.args);
    table.listeners.push_back({pid, "127.0.0.1:" + std::to_string(4000 + pid)});
    ++pid;
  }
  table.processes[200] = process(1, shop);
  table.listeners.push_back({200, "127.0.0.1:7331"});
  table.processes[999] = process(1, shop);
  table.listeners.push_back({999, "127.0.0.1:6000"});
  auto found = servers_in_table(table, resolved_roots({shop}), 999);
  std::vector<std::uint32_t> kept;
  for (const auto& s : found) kept.push_back(s.pid);
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{103, 104, 105, 106}));
}

TEST(ServersInTable, OwnedUpTo127Ancestors) {
  TempTree tree;
  const std::string shop = tree.dir("shop");
  ProcessTable table;
  const std::uint32_t engine = 1;
  // A chain engine(1) <- 2 <- 3 <- ... ; process p has the engine as its (p-1)th ancestor.
  table.processes[engine] = process(0, "/");
  for (std::uint32_t p = 2; p <= 130; ++p) table.processes[p] = process(p - 1, shop);
  table.listeners = {{128, "127.0.0.1:1"}, {129, "127.0.0.1:2"}, {2, "127.0.0.1:3"}};
  auto found = servers_in_table(table, resolved_roots({shop}), engine);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_TRUE(found[0].rovedizi_owned);   // 127th ancestor
  EXPECT_FALSE(found[1].rovedizi_owned);  // 128th
  EXPECT_TRUE(found[2].rovedizi_owned);   // the parent
}

// A root's answer is kept for kRootRefresh: a link pointed elsewhere, or a folder that appears,
// counts once that time has passed; a root no pass names any more is resolved afresh.
TEST(ResolvedRootsTest, AnswersAreKeptForTheRefreshTimeThenResolvedAgain) {
  TempTree tree;
  const std::string first = tree.dir("first"), second = tree.dir("second");
  const fs::path link = fs::path(first).parent_path() / "link";
  fs::create_directory_symlink(first, link);
  const std::string later = (fs::path(first).parent_path() / "later").string();
  ResolvedRoots roots;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const std::vector<std::string> given = {link.string(), later, link.string()};
  EXPECT_EQ(roots.resolve(given, t0), (std::vector<fs::path>{first}));

  fs::remove(link);
  fs::create_directory_symlink(second, link);
  tree.dir("later");
  EXPECT_EQ(roots.resolve(given, t0 + kRootRefresh / 2), (std::vector<fs::path>{first}));
  EXPECT_EQ(roots.resolve(given, t0 + kRootRefresh),
            (std::vector<fs::path>{second, fs::path(later)}));

  fs::remove(link);
  fs::create_directory_symlink(first, link);
  EXPECT_TRUE(roots.resolve({later}, t0 + kRootRefresh).size() == 1);
  EXPECT_EQ(roots.resolve({link.string()}, t0 + kRootRefresh), (std::vector<fs::path>{first}));
}

// Roots under a parent that is missing (the folders of chats that never ran) fail together;
// once the parent and one of them appear, that one counts at the next refresh.
TEST(ResolvedRootsTest, RootsUnderAMissingParentFailUntilTheyAppear) {
  TempTree tree;
  const fs::path scratch = fs::path(tree.dir("data")) / "scratch";
  const std::vector<std::string> given = {(scratch / "a").string(), (scratch / "b").string(),
                                          (scratch / "c").string()};
  ResolvedRoots roots;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(roots.resolve(given, t0).empty());
  fs::create_directories(scratch / "b");
  EXPECT_TRUE(roots.resolve(given, t0 + kRootRefresh / 2).empty());
  EXPECT_EQ(roots.resolve(given, t0 + kRootRefresh),
            (std::vector<fs::path>{fs::canonical(scratch / "b")}));
}

TEST(ProbeMemoryTest, BackOffDoublesToAMinuteAndForgetsGoneSockets) {
  ProbeMemory memory;
  DiscoveredServer s;
  s.pid = 5;
  s.started_at = 9;
  s.address = SocketAddress::v4({127, 0, 0, 1}, 3000);
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  using std::chrono::seconds;
  std::vector<int> backoffs;
  for (int i = 0; i < 7; ++i) {
    auto split = memory.classify({s}, t);
    ASSERT_EQ(split.to_probe.size(), 1u) << i;
    memory.record(s, false, t);
    backoffs.push_back(static_cast<int>(memory.backoff(s)->count()));
    // Just before the retry time it is dropped for the pass.
    auto waiting = memory.classify({s}, t + *memory.backoff(s) - std::chrono::milliseconds(1));
    EXPECT_TRUE(waiting.to_probe.empty() && waiting.confirmed.empty());
    t += *memory.backoff(s);
  }
  EXPECT_EQ(backoffs, (std::vector<int>{4, 8, 16, 32, 60, 60, 60}));
  memory.record(s, true, t);
  auto split = memory.classify({s}, t);
  EXPECT_EQ(split.confirmed.size(), 1u);
  // The same pid restarted: a new key, probed anew; the old key is forgotten.
  DiscoveredServer restarted = s;
  restarted.started_at = 10;
  split = memory.classify({restarted}, t);
  EXPECT_EQ(split.to_probe.size(), 1u);
  EXPECT_EQ(memory.size(), 0u);
}

// A listener on 127.0.0.1 that answers each connection with `reply` (after reading the
// request head), or with nothing when `silent`.
class FakeServer {
 public:
  FakeServer(asio::io_context& io, std::string reply, bool silent = false)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(std::move(reply), silent), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void close() { acceptor_.close(); }

 private:
  asio::awaitable<void> serve(std::string reply, bool silent) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string head;
      auto [rec, n] = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (rec) continue;
      if (!silent) {
        auto [wec, w] = co_await asio::async_write(socket, asio::buffer(reply),
                                                   asio::as_tuple(asio::use_awaitable));
        (void)wec;
        socket.close();
      } else {
        held_.push_back(std::move(socket));
      }
    }
  }
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
};

TEST(Probe, AcceptsOnlyAnHttp1StatusLine) {
  struct Case {
    std::string reply;
    bool silent;
    bool answers;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", false, true},
      {"HTTP/1.0 200 OK\r\n\r\n", false, true},
      {"HTTP/1.1 100 Continue\r\n", false, true},
      {std::string("\0\0\x12\x04\0\0\0\0\0", 9) + "PRI * HTTP/2.0", false, false},
      {"HTTP/1.1 600 Odd\r\n\r\n", false, false},
      {"HTTP/1.1 099 Low\r\n\r\n", false, false},
      {"SSH-2.0-OpenSSH_9.2\r\n", false, false},
      {"HTTP/1.1 20", false, false},  // 11 bytes, then the close
      {"", true, false},              // silence past the deadline
  };
  for (const auto& c : cases) {
    asio::io_context io;
    FakeServer fake(io, c.reply, c.silent);
    auto address = SocketAddress::v4({127, 0, 0, 1}, fake.port());
    auto task = [](SocketAddress a, FakeServer* f) -> asio::awaitable<bool> {
      bool answered = co_await probe(a, kProbeDeadline);
      f->close();
      co_return answered;
    };
    EXPECT_EQ(util::testing::run_until_complete(io, task(address, &fake)), c.answers) << c.reply;
  }
  // Nothing listening.
  asio::io_context io;
  const std::uint16_t free_port = util::testing::refusing_port();
  EXPECT_FALSE(util::testing::run_until_complete(
      io, probe(SocketAddress::v4({127, 0, 0, 1}, free_port), kProbeDeadline)));
}

// One whole pass over a fixture table whose sockets are real listeners of this test.
TEST(DiscoveryPass, ConfirmedServersReachTheCatalog) {
  TempTree tree;
  const std::string shop = tree.dir("Shop");
  asio::io_context io;
  FakeServer web(io, "HTTP/1.1 404 Not Found\r\n\r\n");
  FakeServer ssh(io, "SSH-2.0-OpenSSH_9.2\r\n");
  ProcessTable table;
  table.processes[41] = process(1, shop, {"node", "server.js"});
  table.processes[42] = process(1, shop, {"sshd-ish"});
  table.listeners = {{41, "127.0.0.1:" + std::to_string(web.port())},
                     {42, "127.0.0.1:" + std::to_string(ssh.port())}};
  DiscoveryOptions options;
  options.roots = [shop] { return std::make_shared<const std::vector<std::string>>(1, shop); };
  options.table = [table] { return table; };
  options.engine_pid = 999;
  int saves = 0;
  PreviewCatalog::Settings settings;
  settings.registry_path = tree.dir("profile") + "/previews.json";
  settings.device_id = "dev";
  settings.device_name = "Studio Mac Pro!";
  settings.names.device_label = "studio-mac-pro";
  settings.save = [&saves](const fs::path&, std::string) {
    ++saves;
    return std::expected<void, util::KeptError>();
  };
  auto catalog = std::make_shared<PreviewCatalog>(io.get_executor(), std::move(settings));
  ProbeMemory memory;
  auto run = [&] {
    auto task = [](const DiscoveryOptions* o, ProbeMemory* m,
                   std::shared_ptr<PreviewCatalog> c) -> asio::awaitable<bool> {
      co_await discovery_pass(*o, *m, std::move(c));
      co_return true;
    };
    util::testing::run_until_complete(io, task(&options, &memory, catalog));
  };
  run();
  auto snapshot = catalog->snapshot();
  ASSERT_EQ(snapshot->services.size(), 1u);
  EXPECT_EQ(snapshot->services[0].hostname, "studio-mac-pro.shop.localhost");
  EXPECT_EQ(snapshot->services[0].pid, 41u);
  EXPECT_EQ(memory.size(), 2u);
  // The next pass keeps the confirmed server without probing and skips the failing one.
  web.close();
  run();
  EXPECT_EQ(catalog->snapshot(), snapshot);  // nothing changed, nothing republished
  EXPECT_EQ(saves, 1);
  // The server goes away from the table: it leaves within the pass.
  options.table = [] { return ProcessTable{}; };
  run();
  EXPECT_TRUE(catalog->snapshot()->services.empty());
  ssh.close();
}

}  // namespace
}  // namespace rovedizi::preview
