/*
 * Runs PreviewCatalog on an io_context the test drives itself, with a save function that counts
 * its calls, keeps the last text and can be told to fail. Tests feed in discovery passes or other
 * devices' advertisements, wait for each to finish, then read the snapshot, the names and the save
 * count. Most check what stays stable between passes: ids, host names, labels and the snapshot
 * version. The last test needs no catalog and sorts plain records by snapshot_order.
 */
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
// The failed-save test expects this exact text from to_string(PreviewCatalogError), which shows
// that the writer's own message gets through unchanged.
std::string to_string(DiskFull) {
  return "disk full";
}

// Builds a server as discovery would confirm it, on 127.0.0.1. Calls that leave out started_at all
// get 1000, so the tests pass distinct pids for distinct processes.
DiscoveredServer server(std::string root, std::vector<std::string> args, std::uint16_t port,
                        std::uint32_t pid, std::uint64_t started_at = 1000, std::string cwd = {}) {
  DiscoveredServer out;
  out.project_root = root;
  // An empty cwd means the server runs in the project root; root is copied here and above, so both
  // fields can use it.
  out.cwd = cwd.empty() ? root : cwd;
  out.args = std::move(args);
  out.address = SocketAddress::v4({127, 0, 0, 1}, port);
  out.pid = pid;
  out.started_at = started_at;
  return out;
}

// The save counter, the failure switch and the saved text belong to the fixture, not to a catalog:
// two catalogs made in one test add to the same count. Tests touch them only between finished
// passes, when no save is running.
class CatalogTest : public ::testing::Test {
 protected:
  // Passing names in plays the part of a restarted engine or sets a device label; without them the
  // catalog starts with no projects or peer labels.
  std::shared_ptr<PreviewCatalog> make(Names names = {}) {
    // Fills in a label only when the test gave none, so expected host names can be written out
    // literally.
    if (names.device_label.empty()) names.device_label = "studio-mac-pro";
    PreviewCatalog::Settings settings;
    settings.registry_path = "/nowhere/previews.json";
    settings.device_id = "device-1";
    // Differs from the label on purpose: the spaces and the exclamation mark must reach
    // device_name untouched, while host names use the label.
    settings.device_name = "Studio Mac Pro!";
    settings.names = std::move(names);
    settings.save = [this](const std::filesystem::path&, std::string text) {
      // Counted before the failure check, so a refused save counts as an attempt too, while saved
      // keeps the text of the last one that succeeded.
      ++saves;
      if (fail_saves) return std::expected<void, util::KeptError>(std::unexpected(DiskFull{}));
      saved = std::move(text);
      return std::expected<void, util::KeptError>();
    };
    return std::make_shared<PreviewCatalog>(io.get_executor(), std::move(settings));
  }
  std::expected<void, PreviewCatalogError> pass(PreviewCatalog& catalog,
                                                std::vector<DiscoveredServer> servers) {
    return util::testing::run_until_done(io, catalog.name_service(std::move(servers)));
  }
  // Keeps the snapshot's own order, so comparing with a literal list checks the publication order
  // as well as the names.
  std::vector<std::string> hosts(const PreviewCatalog& catalog) {
    std::vector<std::string> out;
    for (const auto& service : catalog.snapshot()->services) out.push_back(service.hostname);
    return out;
  }

  // As a fixture member it outlives the catalogs held by the test bodies, which keep its executor.
  asio::io_context io;
  int saves = 0;
  bool fail_saves = false;
  std::string saved;
};

// The Node server is found first, started earlier and has the lower pid, yet Vite gets the bare
// folder label shop and is published first. The kind decides, not the order of arrival.
TEST_F(CatalogTest, NamesServersOfAProjectByKindWhateverTheOrderFound) {
  auto catalog = make();
  auto vite = server("/u/shop", {"node", "/u/shop/node_modules/.bin/vite"}, 5173, 20, 2000);
  auto node = server("/u/shop", {"node", "server.js"}, 3000, 10, 1000);
  ASSERT_TRUE(pass(*catalog, {node, vite}));
  EXPECT_EQ(hosts(*catalog),
            (std::vector<std::string>{"studio-mac-pro.shop.localhost",
                                      "studio-mac-pro.shop-node-http-server.localhost"}));
  // The reference stays valid because the catalog still holds this snapshot as its current one;
  // another publish on the same catalog could release it.
  const auto& first = catalog->snapshot()->services.at(0);
  // Only the start is checked: id has to be the first key written.
  EXPECT_EQ(util::json_compact(service_json(first)).substr(0, 7), "{\"id\":\"");
  EXPECT_EQ(first.name, "Vite");
  EXPECT_EQ(first.project_name, "shop");
  EXPECT_EQ(first.project_cwd, "/u/shop");
  EXPECT_EQ(first.device_name, "Studio Mac Pro!");
  EXPECT_EQ(first.port, 5173);
  // Two names were added in one pass, and they share one save.
  EXPECT_EQ(saves, 1);

  // A restarted engine reading the saved names gives both the same ids and names.
  auto names = read_names(saved);
  ASSERT_TRUE(names);
  auto restarted = make(std::move(*names));
  // The order is reversed here, and the equality below covers every field, ids included, so
  // neither may depend on the order of discovery.
  ASSERT_TRUE(pass(*restarted, {vite, node}));
  EXPECT_EQ(restarted->snapshot()->services, catalog->snapshot()->services);
  EXPECT_EQ(saves, 1);  // nothing new to save
}

// An identical pass, a proxy status equal to the initial one and a clear() with no other devices
// stored must all leave the version alone. The version is read after the first pass so that its
// own publication is not counted.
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
  // Exactly one step: a single real change publishes a single snapshot.
  EXPECT_EQ(receiver.version(), version + 1);
  EXPECT_EQ(catalog->snapshot()->error, "boom");
}

// v4 and v6 share pid, start time and port and differ only in address, so four servers give three
// services. The IPv6 one comes first in the list, yet the IPv4 address is the one kept.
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
  // Three different roots end in the folder name shop, so the later two are numbered from 2: shop,
  // shop-2, shop-3.
  EXPECT_TRUE(catalog->find_by_host("studio-mac-pro.shop-2.localhost"));
  EXPECT_TRUE(catalog->find_by_host("studio-mac-pro.shop-3.localhost"));
}

// The pid, start time, port and even the port in the arguments change, with an empty pass in
// between. The id and host name survive because the names are kept when the services go.
TEST_F(CatalogTest, RestartOnAnotherPortKeepsIdAndHostName) {
  auto catalog = make();
  ASSERT_TRUE(pass(*catalog, {server("/u/shop", {"vite", "--port", "3000"}, 3000, 10, 1)}));
  // Copied, not referenced, since the next pass replaces the snapshot it comes from.
  auto before = catalog->snapshot()->services.at(0);
  ASSERT_TRUE(pass(*catalog, {}));
  EXPECT_TRUE(catalog->snapshot()->services.empty());
  ASSERT_TRUE(pass(*catalog, {server("/u/shop", {"vite", "--port", "3001"}, 3001, 77, 2)}));
  auto after = catalog->snapshot()->services.at(0);
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.hostname, before.hostname);
  EXPECT_EQ(after.port, 3001);
  // Only the first pass added a name; the return on port 3001 found the entry already there.
  EXPECT_EQ(saves, 1);
}

// The two commands differ only in their port argument. The server started first takes the label
// site and the other gets site-http-server.
TEST_F(CatalogTest, TwoServersWithOneFingerprintKeepTheirOwnEntries) {
  auto catalog = make();
  auto a = server("/u/site", {"python3", "-m", "http.server", "8000"}, 8000, 10, 1);
  auto b = server("/u/site", {"python3", "-m", "http.server", "8001"}, 8001, 11, 2);
  ASSERT_TRUE(pass(*catalog, {a, b}));
  auto id_of = [&](std::uint16_t port) {
    for (const auto& s : catalog->snapshot()->services)
      if (s.port == port) return s.id;
    // With no service on that port the id is empty, so if both were missing the inequality check
    // below would fail.
    return std::string();
  };
  const std::string ida = id_of(8000), idb = id_of(8001);
  EXPECT_NE(ida, idb);
  EXPECT_EQ(hosts(*catalog),
            (std::vector<std::string>{"studio-mac-pro.site.localhost",
                                      "studio-mac-pro.site-http-server.localhost"}));
  // The later-started one alone, then both again: each keeps its own entry.
  ASSERT_TRUE(pass(*catalog, {b}));
  // While b ran alone it must not have taken over a's entry; otherwise the ids would be swapped or
  // renewed once both are back.
  ASSERT_TRUE(pass(*catalog, {b, a}));
  EXPECT_EQ(id_of(8000), ida);
  EXPECT_EQ(id_of(8001), idb);
  // Still two entries: the passes with one or both servers added no third.
  EXPECT_EQ(catalog->names().projects.at("/u/site").services.size(), 2u);
}

TEST_F(CatalogTest, LabelsShareOneSetAcrossProjectsAndServices) {
  auto catalog = make();
  // The first server takes the folder's label and the second extends it with its kind. A service
  // label can therefore equal the label another folder would get, which the next pass provokes.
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
  // One save has succeeded by now, so the first service is both published and on disk before the
  // failure.
  fail_saves = true;
  auto api = server("/u/shop", {"node", "api.js"}, 4000, 11);
  auto failed = pass(*catalog, {node, api});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PreviewCatalogError::Kind::Save);
  ASSERT_TRUE(failed.error().save);
  // The writer's error keeps its type inside the catalog's error, not just its text.
  EXPECT_NE(failed.error().save->get_if<DiskFull>(), nullptr);
  EXPECT_EQ(to_string(failed.error()), "disk full");
  // The api server got its name in memory, but it stays out of the snapshot until that name has
  // been saved.
  EXPECT_EQ(catalog->snapshot()->services.size(), 1u);
  fail_saves = false;
  // This pass adds no name, because the failed one already did; it saves only because names were
  // left unsaved.
  ASSERT_TRUE(pass(*catalog, {node, api}));
  EXPECT_EQ(hosts(*catalog), (std::vector<std::string>{"studio-mac-pro.shop.localhost",
                                                       "studio-mac-pro.shop-api.localhost"}));
  EXPECT_NE(saved.find("shop-api"), std::string::npos);
  // One for the first pass, one for the failed attempt and one for the retry. The pass after it
  // finds nothing unsaved and leaves the count at 3.
  EXPECT_EQ(saves, 3);
  ASSERT_TRUE(pass(*catalog, {node, api}));
  EXPECT_EQ(saves, 3);
}

// A record that passes the checks as long as device matches the sender; tests then change one
// thing. Designated initializers must follow the declaration order in PreviewService, so
// reordering its fields means reordering these.
PreviewService advertised(std::string device, std::string id, std::string hostname) {
  return PreviewService{.id = std::move(id),
                        .project_id = "p-1",
                        .project_name = "shop",
                        .project_cwd = "/u/shop",
                        .device_id = std::move(device),
                        .device_name = "Mac",
                        .hostname = std::move(hostname),
                        .name = "Vite",
                        .port = 5173,
                        .pid = 0,
                        .cwd = {},
                        .started_at = 0,
                        .rovedizi_owned = false};
}

// Limits are tested as pairs, the largest accepted value and the next one up, so a bound that is
// off by one fails in one of the two rows.
TEST_F(CatalogTest, AdvertisementsAreCheckedAtEveryBound) {
  using Kind = PreviewCatalogError::Kind;
  // Starts from a valid record and alters a single field, so a refusal can come only from that
  // change.
  auto one = [](auto change) {
    auto service = advertised("dev-a", "s1", "mac.shop.localhost");
    change(service);
    return std::vector<PreviewService>{service};
  };
  // Ids differ (s0, s1 and so on) but the host name repeats: 256 such records are accepted, so
  // only ids must be unique within a list.
  auto many = [](std::size_t count) {
    std::vector<PreviewService> out;
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(advertised("dev-a", "s" + std::to_string(i), "mac.shop.localhost"));
    return out;
  };
  auto host = [&](std::string name) { return one([&](auto& s) { s.hostname = name; }); };
  struct Case {
    std::string name;
    std::string device;
    std::vector<PreviewService> services;
    std::optional<Kind> refused;  // none: stored
  };
  std::vector<Case> cases = {
      {"own id",
       "device-1",
       {advertised("device-1", "s1", "mac.shop.localhost")},
       Kind::LocalDevice},
      {"256 records", "dev-a", many(256), std::nullopt},
      {"257 records", "dev-a", many(257), Kind::TooMany},
      {"63-byte label", "dev-a", host(std::string(63, 'a') + ".shop.localhost"), std::nullopt},
      {"64-byte label", "dev-a", host(std::string(64, 'a') + ".shop.localhost"),
       Kind::InvalidAdvertisement},
      {"upper case", "dev-a", host("Mac.shop.localhost"), Kind::InvalidAdvertisement},
      {"not localhost", "dev-a", host("mac.shop.example"), Kind::InvalidAdvertisement},
      {"two labels", "dev-a", host("mac.localhost"), Kind::InvalidAdvertisement},
      {"four labels", "dev-a", host("a.b.c.localhost"), Kind::InvalidAdvertisement},
      {"leading hyphen", "dev-a", host("-mac.shop.localhost"), Kind::InvalidAdvertisement},
      {"trailing hyphen", "dev-a", host("mac.shop-.localhost"), Kind::InvalidAdvertisement},
      {"empty label", "dev-a", host("mac..localhost"), Kind::InvalidAdvertisement},
      {"128-byte id", "dev-a", one([](auto& s) { s.id = std::string(128, 'i'); }), std::nullopt},
      {"129-byte id", "dev-a", one([](auto& s) { s.id = std::string(129, 'i'); }),
       Kind::InvalidAdvertisement},
      {"empty id", "dev-a", one([](auto& s) { s.id.clear(); }), Kind::InvalidAdvertisement},
      {"repeated id",
       "dev-a",
       {advertised("dev-a", "s1", "mac.shop.localhost"),
        advertised("dev-a", "s1", "mac.shop-2.localhost")},
       Kind::InvalidAdvertisement},
      {"4096-byte folder", "dev-a",
       one([](auto& s) { s.project_cwd = "/" + std::string(4095, 'f'); }), std::nullopt},
      {"4097-byte folder", "dev-a",
       one([](auto& s) { s.project_cwd = "/" + std::string(4096, 'f'); }),
       Kind::InvalidAdvertisement},
      {"128-byte name", "dev-a", one([](auto& s) { s.name = std::string(128, 'n'); }),
       std::nullopt},
      {"129-byte name", "dev-a", one([](auto& s) { s.name = std::string(129, 'n'); }),
       Kind::InvalidAdvertisement},
      {"another device's record",
       "dev-a",
       {advertised("dev-a", "s1", "mac.shop.localhost"),
        advertised("dev-z", "s2", "mac.shop-2.localhost")},
       Kind::InvalidAdvertisement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh catalog for each case, so no label or list carries over from the row before.
    auto catalog = make();
    // An earlier list of the device, which a refused one leaves in place.
    ASSERT_TRUE(util::testing::run_until_done(
        io,
        catalog->apply_advertisement("dev-a", {advertised("dev-a", "old", "mac.a.localhost")})));
    auto applied =
        util::testing::run_until_done(io, catalog->apply_advertisement(c.device, c.services));
    if (!c.refused) {
      ASSERT_TRUE(applied);
      // The new list replaces the old one: a one-record case must give 1, not 2.
      EXPECT_EQ(catalog->snapshot()->services.size(), c.services.size());
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, *c.refused);
    // A refusal leaves the earlier list whole. The label mac needs no number here because this
    // device is studio-mac-pro.
    EXPECT_EQ(hosts(*catalog), (std::vector<std::string>{"mac.a.localhost"}));
  }
}

// This device already holds mac, so dev-a becomes mac-2 and dev-b mac-3, although both advertise
// the same host name.
TEST_F(CatalogTest, OtherDevicesGetLabelsOfTheirOwnThatOutliveTheirServices) {
  Names names;
  names.device_label = "mac";
  auto catalog = make(std::move(names));
  auto apply = [&](std::string device, std::vector<PreviewService> services) {
    return util::testing::run_until_done(
        io, catalog->apply_advertisement(std::move(device), std::move(services)));
  };
  // An empty list assigns no label; the first non-empty one does.
  ASSERT_TRUE(apply("dev-a", {}));
  EXPECT_TRUE(catalog->names().peer_labels.empty());
  EXPECT_EQ(saves, 0);
  ASSERT_TRUE(apply("dev-a", {advertised("dev-a", "s1", "mac.shop.localhost")}));
  // Same record id as dev-a's, which is allowed: ids need to be unique only within one device's
  // list.
  ASSERT_TRUE(apply("dev-b", {advertised("dev-b", "s1", "mac.shop.localhost")}));
  EXPECT_EQ(hosts(*catalog),
            (std::vector<std::string>{"mac-2.shop.localhost", "mac-3.shop.localhost"}));
  EXPECT_EQ(saves, 2);
  EXPECT_NE(saved.find("\"dev-b\": \"mac-3\""), std::string::npos);

  // The same list again, or a departure of a device never seen, wakes nobody.
  auto receiver = catalog->subscribe();
  const auto version = receiver.version();
  ASSERT_TRUE(apply("dev-a", {advertised("dev-a", "s1", "mac.shop.localhost")}));
  catalog->remove_device("dev-z");
  EXPECT_EQ(receiver.version(), version);

  // Departures and the end of the coordinator connection drop services, never labels.
  catalog->remove_device("dev-a");
  EXPECT_EQ(hosts(*catalog), (std::vector<std::string>{"mac-3.shop.localhost"}));
  catalog->clear();
  EXPECT_TRUE(catalog->snapshot()->services.empty());
  // Only the first part of the host name is replaced: other.web.localhost becomes
  // mac-3.web.localhost. The label dates from before clear(), so no save is needed.
  ASSERT_TRUE(apply("dev-b", {advertised("dev-b", "s9", "other.web.localhost")}));
  EXPECT_EQ(hosts(*catalog), (std::vector<std::string>{"mac-3.web.localhost"}));
  EXPECT_EQ(catalog->names().peer_labels.size(), 2u);
  EXPECT_EQ(saves, 2);
}

// The label stays assigned in memory after the failed save while the services are dropped, so
// dev-a's label cannot go to another device in the meantime.
TEST_F(CatalogTest, AFailedLabelSaveStoresNothingAndKeepsTheLabel) {
  Names names;
  names.device_label = "mac";
  auto catalog = make(std::move(names));
  fail_saves = true;
  auto failed = util::testing::run_until_done(
      io, catalog->apply_advertisement("dev-a", {advertised("dev-a", "s1", "mac.shop.localhost")}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PreviewCatalogError::Kind::Save);
  EXPECT_TRUE(catalog->snapshot()->services.empty());
  EXPECT_EQ(catalog->names().peer_labels.at("dev-a"), "mac-2");
  // The label reaches the file with the next save that succeeds.
  fail_saves = false;
  // No servers and no new names, yet this pass has to save, since the label is still unsaved.
  ASSERT_TRUE(pass(*catalog, {}));
  EXPECT_NE(saved.find("mac-2"), std::string::npos);
}

// Device c comes before d, then folder /u/a before /u/shop. Within /u/shop the Vite server leads
// despite its longer host name, and the rest follow by length: 18, 22 and 23 characters.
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
  // The device id is included because two records share the host name mac.a.localhost and would
  // otherwise look alike.
  for (const auto& s : list) order.push_back(s.device_id + " " + s.hostname);
  EXPECT_EQ(order,
            (std::vector<std::string>{"c mac.a.localhost", "d mac.a.localhost",
                                      "d mac.shop-vite.localhost", "d mac.shop.localhost",
                                      "d mac.shop-api.localhost", "d mac.shop-docs.localhost"}));
}

}  // namespace
}  // namespace rovedizi::preview
