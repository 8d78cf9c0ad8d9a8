#include "preview/catalog.h"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "util/json_write.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::preview {
namespace {

namespace asio = boost::asio;

// The stand-in writer's own error.
struct DiskFull {};
std::string to_string(DiskFull) {
  return "disk full";
}

DiscoveredServer server(std::string root, std::vector<std::string> args, std::uint16_t port,
                        std::uint32_t pid, std::uint64_t started_at = 1000, std::string cwd = {}) {
  DiscoveredServer out;
  out.project_root = root;
  out.cwd = cwd.empty() ? root : cwd;
  out.args = std::move(args);
  out.address = SocketAddress::v4({127, 0, 0, 1}, port);
  out.pid = pid;
  out.started_at = started_at;
  return out;
}

class CatalogTest : public ::testing::Test {
 protected:
  std::shared_ptr<PreviewCatalog> make(Names names = {}) {
    if (names.device_label.empty()) names.device_label = "studio-mac-pro";
    PreviewCatalog::Settings settings;
    settings.registry_path = "/nowhere/previews.json";
    settings.device_id = "device-1";
    settings.device_name = "Studio Mac Pro!";
    settings.names = std::move(names);
    settings.save = [this](const std::filesystem::path&, std::string text) {
      ++saves;
      if (fail_saves) return std::expected<void, util::KeptError>(std::unexpected(DiskFull{}));
      saved = std::move(text);
      return std::expected<void, util::KeptError>();
    };
    return std::make_shared<PreviewCatalog>(io.get_executor(), std::move(settings));
  }
  std::expected<void, CatalogError> pass(PreviewCatalog& catalog,
                                         std::vector<DiscoveredServer> servers) {
    return util::testing::run_until_done(io, catalog.name_service(std::move(servers)));
  }
  std::vector<std::string> hosts(const PreviewCatalog& catalog) {
    std::vector<std::string> out;
    for (const auto& service : catalog.snapshot()->services) out.push_back(service.hostname);
    return out;
  }

  asio::io_context io;
  int saves = 0;
  bool fail_saves = false;
  std::string saved;
};

TEST_F(CatalogTest, NamesServersOfAProjectByKindWhateverTheOrderFound) {
  auto catalog = make();
  auto vite = server("/u/shop", {"node", "/u/shop/node_modules/.bin/vite"}, 5173, 20, 2000);
  auto node = server("/u/shop", {"node", "server.js"}, 3000, 10, 1000);
  ASSERT_TRUE(pass(*catalog, {node, vite}));
  EXPECT_EQ(hosts(*catalog),
            (std::vector<std::string>{"studio-mac-pro.shop.localhost",
                                      "studio-mac-pro.shop-node-http-server.localhost"}));
  const auto& first = catalog->snapshot()->services.at(0);
  EXPECT_EQ(util::json_compact(service_json(first)).substr(0, 7), "{\"id\":\"");
  EXPECT_EQ(first.name, "Vite");
  EXPECT_EQ(first.project_name, "shop");
  EXPECT_EQ(first.project_cwd, "/u/shop");
  EXPECT_EQ(first.device_name, "Studio Mac Pro!");
  EXPECT_EQ(first.port, 5173);
  EXPECT_EQ(saves, 1);

  // A restarted engine reading the saved names gives both the same ids and names.
  auto names = read_names(saved);
  ASSERT_TRUE(names);
  auto restarted = make(std::move(*names));
  ASSERT_TRUE(pass(*restarted, {vite, node}));
  EXPECT_EQ(restarted->snapshot()->services, catalog->snapshot()->services);
  EXPECT_EQ(saves, 1);  // nothing new to save
}

TEST_F(CatalogTest, SameServersWakeNobodyAndSaveNothing) {
  auto catalog = make();
  auto node = server("/u/shop", {"node", "server.js"}, 3000, 10);
  ASSERT_TRUE(pass(*catalog, {node}));
  auto receiver = catalog->subscribe();
  const auto version = receiver.version();
  ASSERT_TRUE(pass(*catalog, {node}));
  catalog->set_proxy_status(kProxyPort, std::nullopt);
  catalog->clear();
  EXPECT_EQ(receiver.version(), version);
  EXPECT_EQ(saves, 1);
  catalog->set_proxy_status(kProxyPort, "boom");
  EXPECT_EQ(receiver.version(), version + 1);
  EXPECT_EQ(catalog->snapshot()->error, "boom");
}

TEST_F(CatalogTest, DualStackSocketIsOneServiceAndSecondShopIsShop2) {
  auto catalog = make();
  auto v4 = server("/u/shop", {"node", "s.js"}, 3000, 10);
  auto v6 = v4;
  v6.address = SocketAddress::v6_loopback(3000);
  auto other = server("/u/other/shop", {"node", "s.js"}, 3001, 11);
  auto third = server("/u/third/shop", {"node", "s.js"}, 3002, 12);
  ASSERT_TRUE(pass(*catalog, {v6, v4, other, third}));
  ASSERT_EQ(catalog->snapshot()->services.size(), 3u);
  auto* local = catalog->find_by_host("studio-mac-pro.shop.localhost");
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->address.ipv6);
  EXPECT_TRUE(catalog->find_by_host("studio-mac-pro.shop-2.localhost"));
  EXPECT_TRUE(catalog->find_by_host("studio-mac-pro.shop-3.localhost"));
}

TEST_F(CatalogTest, RestartOnAnotherPortKeepsIdAndHostName) {
  auto catalog = make();
  ASSERT_TRUE(pass(*catalog, {server("/u/shop", {"vite", "--port", "3000"}, 3000, 10, 1)}));
  auto before = catalog->snapshot()->services.at(0);
  ASSERT_TRUE(pass(*catalog, {}));
  EXPECT_TRUE(catalog->snapshot()->services.empty());
  ASSERT_TRUE(pass(*catalog, {server("/u/shop", {"vite", "--port", "3001"}, 3001, 77, 2)}));
  auto after = catalog->snapshot()->services.at(0);
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.hostname, before.hostname);
  EXPECT_EQ(after.port, 3001);
  EXPECT_EQ(saves, 1);
}

TEST_F(CatalogTest, TwoServersWithOneFingerprintKeepTheirOwnEntries) {
  auto catalog = make();
  auto a = server("/u/site", {"python3", "-m", "http.server", "8000"}, 8000, 10, 1);
  auto b = server("/u/site", {"python3", "-m", "http.server", "8001"}, 8001, 11, 2);
  ASSERT_TRUE(pass(*catalog, {a, b}));
  auto id_of = [&](std::uint16_t port) {
    for (const auto& s : catalog->snapshot()->services)
      if (s.port == port) return s.id;
    return std::string();
  };
  const std::string ida = id_of(8000), idb = id_of(8001);
  EXPECT_NE(ida, idb);
  EXPECT_EQ(hosts(*catalog),
            (std::vector<std::string>{"studio-mac-pro.site.localhost",
                                      "studio-mac-pro.site-http-server.localhost"}));
  // The later-started one alone, then both again: each keeps its own entry.
  ASSERT_TRUE(pass(*catalog, {b}));
  ASSERT_TRUE(pass(*catalog, {b, a}));
  EXPECT_EQ(id_of(8000), ida);
  EXPECT_EQ(id_of(8001), idb);
  EXPECT_EQ(catalog->names().projects.at("/u/site").services.size(), 2u);
}

TEST_F(CatalogTest, LabelsShareOneSetAcrossProjectsAndServices) {
  auto catalog = make();
  ASSERT_TRUE(pass(*catalog, {server("/u/shop", {"node", "vite"}, 1, 1),
                              server("/u/shop", {"node", "vite.config"}, 2, 2, 1, "/u/shop/x")}));
  // shop and shop-vite are taken; a project folder named shop-vite gets shop-vite-2.
  ASSERT_TRUE(pass(*catalog, {server("/u/shop", {"node", "vite"}, 1, 1),
                              server("/u/shop", {"node", "vite.config"}, 2, 2, 1, "/u/shop/x"),
                              server("/u/shop-vite", {"node", "s.js"}, 3, 3)}));
  EXPECT_TRUE(catalog->find_by_host("studio-mac-pro.shop-vite.localhost"));
  EXPECT_TRUE(catalog->find_by_host("studio-mac-pro.shop-vite-2.localhost"));
  // A folder of non-ASCII characters only: "project".
  ASSERT_TRUE(pass(*catalog, {server("/u/\xe3\x82\xb7", {"node", "s.js"}, 4, 4)}));
  EXPECT_TRUE(catalog->find_by_host("studio-mac-pro.project.localhost"));
}

// A failed save used to leave the new names unsaved until some later pass added another name,
// so a restart could rename services the user had already seen; the next pass now saves again.
TEST_F(CatalogTest, FailedSaveKeepsThePreviousServicesAndTheNextPassSavesTheNames) {
  auto catalog = make();
  auto node = server("/u/shop", {"node", "s.js"}, 3000, 10);
  ASSERT_TRUE(pass(*catalog, {node}));
  fail_saves = true;
  auto api = server("/u/shop", {"node", "api.js"}, 4000, 11);
  auto failed = pass(*catalog, {node, api});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CatalogError::Kind::Save);
  ASSERT_TRUE(failed.error().save);
  EXPECT_NE(failed.error().save->get_if<DiskFull>(), nullptr);
  EXPECT_EQ(to_string(failed.error()), "disk full");
  EXPECT_EQ(catalog->snapshot()->services.size(), 1u);
  fail_saves = false;
  ASSERT_TRUE(pass(*catalog, {node, api}));
  EXPECT_EQ(hosts(*catalog), (std::vector<std::string>{"studio-mac-pro.shop.localhost",
                                                       "studio-mac-pro.shop-api.localhost"}));
  EXPECT_NE(saved.find("shop-api"), std::string::npos);
  EXPECT_EQ(saves, 3);
  ASSERT_TRUE(pass(*catalog, {node, api}));
  EXPECT_EQ(saves, 3);
}

TEST(SnapshotOrder, LeadingKindsFirstThenShorterHostNames) {
  auto make = [](std::string host, std::string name, std::string cwd = "/u/shop",
                 std::string device = "d") {
    PreviewService s;
    s.hostname = std::move(host);
    s.name = std::move(name);
    s.project_cwd = std::move(cwd);
    s.device_id = std::move(device);
    return s;
  };
  std::vector<PreviewService> list = {
      make("mac.shop-docs.localhost", "Docs"),        make("mac.shop-api.localhost", "API"),
      make("mac.shop.localhost", "Node HTTP server"), make("mac.shop-vite.localhost", "Vite"),
      make("mac.a.localhost", "Vite", "/u/a"),        make("mac.a.localhost", "Vite", "/u/a", "c")};
  std::stable_sort(list.begin(), list.end(), snapshot_order);
  std::vector<std::string> order;
  for (const auto& s : list) order.push_back(s.device_id + " " + s.hostname);
  EXPECT_EQ(order,
            (std::vector<std::string>{"c mac.a.localhost", "d mac.a.localhost",
                                      "d mac.shop-vite.localhost", "d mac.shop.localhost",
                                      "d mac.shop-api.localhost", "d mac.shop-docs.localhost"}));
}

}  // namespace
}  // namespace rovedizi::preview
