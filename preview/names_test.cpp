/*
 * Pins down the naming rules by example, calling the pure functions directly with literal paths,
 * words and ports, so no server has to run. The label tests cover normalizing, cutting and
 * numbering; the server tests go from a command line to its kind, shown name, fingerprint and
 * place in a pass. The names-file tests write and read JSON text in memory and check refusals by
 * kind and by wording. Each test builds its own values, so their order does not matter.
 */
#include "preview/names.h"

#include <gtest/gtest.h>

namespace rovedizi::preview {
namespace {

// Non-ASCII bytes count as other characters: in the `caf` row two such bytes and the space form
// one run and give one hyphen, while the row made of them alone leaves nothing and falls back to
// `project`.
TEST(Slug, NormalizesToALabel) {
  struct Case {
    std::string_view text;
    std::string_view label;
  } cases[] = {
      {"My Shop!", "my-shop"},
      {"Next.js", "next-js"},
      {"Node HTTP server", "node-http-server"},
      {"Studio Mac Pro!", "studio-mac-pro"},
      {"\xe3\x82\xb7\xe3\x83\xa7\xe3\x83\x83\xe3\x83\x97", "project"},
      {"--a--b--", "a-b"},
      {"caf\xc3\xa9 bar", "caf-bar"},
      {"", "project"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.text), c.label) << c.text;
  // The cut falls at 48 characters: 70 letters in, 48 out.
  EXPECT_EQ(slug(std::string(70, 'a')), std::string(48, 'a'));
}

TEST(UniqueLabel, CutsAndNumbers) {
  std::unordered_set<std::string> used = {"shop"};
  EXPECT_EQ(unique_label("shop", used), "shop-2");
  // unique_label only reports a name, so the test has to insert `shop-2` itself before `shop-3`
  // can be expected.
  used.insert("shop-2");
  EXPECT_EQ(unique_label("shop", used), "shop-3");
  EXPECT_EQ(unique_label("docs", used), "docs");
  const std::string sixty(60, 'b');
  // 60 bytes are over the limit of 58, so even a free label is cut.
  EXPECT_EQ(unique_label(sixty, {}), std::string(58, 'b'));
  // With the 58-byte form taken, the base shrinks to 48 bytes before the number is added, giving
  // 50 in all.
  EXPECT_EQ(unique_label(sixty, {std::string(58, 'b')}), std::string(48, 'b') + "-2");
  // Hyphens left at the cut's end are dropped.
  EXPECT_EQ(unique_label(std::string(57, 'c') + "-d", {}), std::string(57, 'c'));
}

// Rows pair a whole command line with its expected kind and priority. A tool is recognised behind
// a runtime such as `node`, and by a path's file name with or without `.js` or `.mjs`.
TEST(DetectFramework, TableOfCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string_view name;
    int priority;
  } cases[] = {
      {{"node", "/p/node_modules/.bin/vite", "--port", "5173"}, "Vite", 100},
      {{"node", "/p/node_modules/vite/bin/vite.js"}, "Vite", 100},
      {{"next-server"}, "Next.js", 100},
      {{"node", "/p/node_modules/next/dist/bin/next", "dev"}, "Next.js", 100},
      {{"node", "astro.mjs", "dev"}, "Astro", 100},
      {{"node", "miniflare"}, "Miniflare", 80},
      {{"/usr/bin/node", "server.js"}, "Node HTTP server", 50},
      {{"bun", "index.ts"}, "Node HTTP server", 50},
      {{"python3", "-m", "http.server"}, "HTTP server", 40},
      {{"node", "Vite"}, "Node HTTP server", 50},  // case-sensitive
      {{".vite"}, "HTTP server", 40},              // a leading dot is not cut
  };
  for (const auto& c : cases) {
    auto framework = detect_framework(c.args);
    EXPECT_EQ(framework.name, c.name) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(framework.priority, c.priority);
  }
}

TEST(DisplayName, ApiAndDocsFromWordsOrFolder) {
  // Detection runs first, because display_name takes the detected kind together with the same
  // words.
  auto shown = [](std::vector<std::string> args, std::string cwd) {
    return display_name(detect_framework(args), args, cwd);
  };
  EXPECT_EQ(shown({"node", "api.js"}, "/p/shop"), "API");
  EXPECT_EQ(shown({"node", "server.js"}, "/p/shop/docs"), "Docs");
  // The capital letter in the folder's name does not prevent the match.
  EXPECT_EQ(shown({"python3", "-m", "http.server"}, "/p/Documentation"), "Docs");
  EXPECT_EQ(shown({"node", "api-server.mjs"}, "/p/docs"), "API");  // words before the folder
  // A recognised tool keeps its own name even in a docs folder.
  EXPECT_EQ(shown({"node", "/p/node_modules/.bin/vite"}, "/p/docs"), "Vite");
  EXPECT_EQ(shown({"node", "server.js"}, "/p/shop"), "Node HTTP server");
}

TEST(Fingerprint, IgnoresPortsSoARestartKeepsItsName) {
  const std::filesystem::path cwd = "/p/shop";
  // Compares two runs in one folder, each with its own words and its own listening port.
  auto same = [&](std::vector<std::string> a, std::uint16_t pa, std::vector<std::string> b,
                  std::uint16_t pb) { return fingerprint(cwd, a, pa) == fingerprint(cwd, b, pb); };
  EXPECT_TRUE(same({"vite", "--port", "3000"}, 3000, {"vite", "--port", "3001"}, 3001));
  EXPECT_TRUE(same({"node", "s.js", "PORT=3000"}, 3000, {"node", "s.js", "PORT=3001"}, 3001));
  EXPECT_TRUE(same({"node", "s.js", "--port=1"}, 1, {"node", "s.js", "--port=2"}, 2));
  // A bare number drops out when it equals the listening port, with or without a plus sign.
  EXPECT_TRUE(same({"node", "s.js", "+8080"}, 8080, {"node", "s.js", "9090"}, 9090));
  // The number after `http.server` drops out even when it is not the listening port: 8001 is
  // passed here while the port is 8002.
  EXPECT_TRUE(same({"python3", "-m", "http.server", "8000"}, 8000,
                   {"python3", "-m", "http.server", "8001"}, 8002));
  // Neither 8000 nor 8001 is the listening port 9000, so both stay in the hash as ordinary words
  // and the results differ.
  EXPECT_FALSE(same({"node", "s.js", "8000"}, 9000, {"node", "s.js", "8001"}, 9000));
  EXPECT_FALSE(same({"node", "a.js"}, 1, {"node", "b.js"}, 1));
  // The folder is hashed too, so equal words in two folders stay apart.
  EXPECT_NE(fingerprint("/p/a", {"node"}, 1), fingerprint("/p/b", {"node"}, 1));
  EXPECT_EQ(fingerprint(cwd, {"x"}, 1).size(), 64u);
}

TEST(ServiceOrder, RootThenKindThenOwnershipThenStartThenPidThenAddress) {
  DiscoveredServer vite{
      "/p/shop", "/p/shop", {"node", "vite"}, SocketAddress::v4({127, 0, 0, 1}, 5173), 20,
      9,         false};
  DiscoveredServer node{
      "/p/shop", "/p/shop", {"node", "s.js"}, SocketAddress::v4({127, 0, 0, 1}, 3000), 10,
      5,         false};
  // Vite starts later and has the higher pid, yet goes first, since priority 100 beats 50 before
  // those are compared.
  EXPECT_TRUE(service_order(vite, node));
  EXPECT_FALSE(service_order(node, vite));
  DiscoveredServer owned = node;
  owned.rovedizi_owned = true;
  // A start of 99 against 10 would lose, so this passes only if ownership is compared before the
  // start.
  owned.started_at = 99;
  EXPECT_TRUE(service_order(owned, node));
  DiscoveredServer v6 = node;
  v6.address = SocketAddress::v6_loopback(3000);
  EXPECT_TRUE(service_order(node, v6));
  DiscoveredServer other = vite;
  other.project_root = "/p/shop-b";
  EXPECT_TRUE(service_order(node, other));  // "/p/shop" before "/p/shop-b" by component
  DiscoveredServer nested = vite;
  nested.project_root = "/p/shop/x";
  EXPECT_TRUE(service_order(node, nested));
  // Exactly one order may hold, as sorting needs. Plain strings would put `/p/shop-b` before
  // `/p/shop/x`, because `-` sorts before `/`; by component `shop` precedes `shop-b`.
  EXPECT_FALSE(service_order(nested, other) == service_order(other, nested));
}

TEST(NamesFile, WritesTheExactTextAndReadsItBack) {
  Names names;
  names.device_label = "studio-mac-pro";
  names.projects["/p/shop"] = ProjectName{"p-id", "shop", {{"s-id", std::string(64, 'a'), "shop"}}};
  const std::string text = write_names(names);
  // The whole text is compared, so a changed indent, key order or final newline fails here, not
  // only a lost value.
  EXPECT_EQ(text,
            "{\n"
            "  \"device_label\": \"studio-mac-pro\",\n"
            "  \"peer_labels\": {},\n"
            "  \"projects\": {\n"
            "    \"/p/shop\": {\n"
            "      \"id\": \"p-id\",\n"
            "      \"label\": \"shop\",\n"
            "      \"services\": [\n"
            "        {\n"
            "          \"id\": \"s-id\",\n"
            "          \"fingerprint\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "          \"label\": \"shop\"\n"
                "        }\n"
                "      ]\n"
                "    }\n"
                "  }\n"
                "}");
  auto read = read_names(text);
  ASSERT_TRUE(read) << to_string(read.error());
  // Names has no equality operator, so writing the result again and comparing the text takes its
  // place.
  EXPECT_EQ(write_names(*read), text);
}

TEST(NamesFile, ReaderRules) {
  EXPECT_FALSE(read_names("{}"));
  EXPECT_EQ(to_string(read_names("{}").error()), "missing field `device_label`");
  // `peer_labels` may be left out and reads as empty; an unknown key such as `extra` is ignored.
  auto minimal = read_names(R"({"device_label":"mac","projects":{},"extra":1})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->peer_labels.empty());
  // Positional values follow the field order at each level: device label, peer labels, projects;
  // then id, label, services; then id, fingerprint, label.
  auto positional = read_names(R"(["mac",{"d2":"mac-2"},{"/a":["id","a",[["s","f","a"]]]}])");
  ASSERT_TRUE(positional) << to_string(positional.error());
  EXPECT_EQ(positional->peer_labels.at("d2"), "mac-2");
  EXPECT_EQ(positional->projects.at("/a").services.at(0).label, "a");
  EXPECT_FALSE(read_names(R"({"device_label":"mac","projects":{}} x)"));
  // A repeated key refuses the file instead of letting one of its values win.
  EXPECT_FALSE(read_names(R"({"device_label":"mac","device_label":"b","projects":{}})"));
  EXPECT_FALSE(read_names(R"({"device_label":1,"projects":{}})"));
  EXPECT_FALSE(read_names(R"({"device_label":"m","projects":{"/a":{"id":"i","label":"l"}}})"));
}

TEST(NamesFile, EachRefusalWithItsText) {
  using Kind = NamesError::Kind;
  const struct {
    std::string_view text;
    Kind kind;
    std::string_view words;
  } cases[] = {
      {R"({"device_label":"m"})", Kind::Missing, "missing field `projects`"},
      {R"({"device_label":"m","projects":{"/a":{"id":"i","label":"l"}}})", Kind::Missing,
       "missing field `services`"},
      {R"(["m",{}])", Kind::Length, "invalid length"},
      {R"({"device_label":"m","projects":{"/a":["i","l"]}})", Kind::Length, "invalid length"},
      {"7", Kind::NotRecord, "expected an object"},
      {R"({"device_label":"m","projects":{"/a":{"id":"i","label":"l","services":[3]}}})",
       Kind::NotRecord, "expected an object"},
      {R"({"device_label":1,"projects":{}})", Kind::NotText, "invalid type: expected a string"},
      {R"({"device_label":"m","peer_labels":{"d":2},"projects":{}})", Kind::NotText,
       "invalid type: expected a string"},
      {R"({"device_label":"m","projects":{"/a":{"id":"i","label":"l","services":{}}}})",
       Kind::NotSequence, "invalid type: expected a sequence"},
      {R"({"device_label":"m","peer_labels":[],"projects":{}})", Kind::NotMap,
       "invalid type: expected a map"},
      {R"({"device_label":"m","projects":[]})", Kind::NotMap, "invalid type: expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_names(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(to_string(read.error()), c.words);
  }
  // A syntax fault is the JSON reader's own error, kept whole.
  auto broken = read_names(R"({"device_label":"mac","projects":{}} x)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Kind::Syntax);
  EXPECT_EQ(to_string(broken.error()),
            util::json_parse(R"({"device_label":"mac","projects":{}} x)").error().message);
}

TEST(SocketAddressText, ParsesAndPrints) {
  auto v4 = SocketAddress::parse("127.0.0.1:5173");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->text(), "127.0.0.1:5173");
  auto v6 = SocketAddress::parse("[::1]:8000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, SocketAddress::v6_loopback(8000));
  // A wildcard host is not an address, and 99999 is above 65535, the top of a 16-bit port.
  EXPECT_FALSE(SocketAddress::parse("*:80"));
  EXPECT_FALSE(SocketAddress::parse("127.0.0.1:99999"));
}

}  // namespace
}  // namespace rovedizi::preview
