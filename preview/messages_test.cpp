#include "preview/messages.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::preview {
namespace {
namespace json = boost::json;

PreviewService sample_service() {
  PreviewService service;
  service.id = "svc-1";
  service.project_id = "p1";
  service.project_name = "shop";
  service.project_cwd = "/home/u/shop";
  service.device_id = "d2";
  service.device_name = "mac-2";
  service.hostname = "mac-2.shop-vite.localhost";
  service.name = "vite";
  service.port = 5173;
  service.pid = 4242;
  service.cwd = "/home/u/shop";
  service.started_at = 1700000000000;
  service.rovedizi_owned = true;
  return service;
}

std::string service_text() {
  return util::json_compact(service_json(sample_service()));
}

TEST(PreviewMessages, OutgoingForms) {
  EXPECT_EQ(write_catalog_message({}), R"({"type":"catalog","services":[]})");
  std::string catalog = write_catalog_message({sample_service()});
  EXPECT_EQ(catalog, R"({"type":"catalog","services":[)" + service_text() + "]}");

  Signal connect{"connect", "s-1", std::nullopt};
  EXPECT_EQ(write_signal_message("d1", connect),
            R"({"type":"signal","to":"d1","signal":{"kind":"connect","session":"s-1"}})");
  Signal offer{"offer", "s-2", SignalDescription{SdpType::Unspecified, "v=0\r\n"}};
  EXPECT_EQ(write_signal_message("d1", offer),
            R"({"type":"signal","to":"d1","signal":{"kind":"offer","session":"s-2",)"
            R"("sdp":{"type":"Unspecified","sdp":"v=0\r\n"}}})");
}

TEST(PreviewMessages, IncomingVariants) {
  auto catalog = read_incoming(R"({"services":[)" + service_text() +
                               R"(],"device":"d2","extra":1,"type":"catalog"})");
  ASSERT_TRUE(catalog.has_value()) << to_string(catalog.error());
  const auto& read = std::get<IncomingCatalog>(*catalog);
  EXPECT_EQ(read.device, "d2");
  ASSERT_EQ(read.services.size(), 1u);
  EXPECT_EQ(read.services[0], sample_service());

  auto empty = read_incoming(R"({"type":"catalog","device":"d3","services":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::get<IncomingCatalog>(*empty).services.empty());

  for (const char* text :
       {R"({"type":"gone","device":"d2"})", R"({"device":"d2","type":"gone"})"}) {
    auto gone = read_incoming(text);
    ASSERT_TRUE(gone.has_value()) << text;
    EXPECT_EQ(std::get<IncomingGone>(*gone).device, "d2");
  }

  auto signal = read_incoming(
      R"({"type":"signal","from":"d9","note":"x","signal":{"session":"s","kind":"answer",)"
      R"("sdp":{"sdp":"v=0","type":"answer","other":true}}})");
  ASSERT_TRUE(signal.has_value()) << to_string(signal.error());
  const auto& incoming = std::get<IncomingSignal>(*signal);
  EXPECT_EQ(incoming.from, "d9");
  EXPECT_EQ(incoming.signal, (Signal{"answer", "s", SignalDescription{SdpType::Answer, "v=0"}}));

  auto null_sdp = read_incoming(
      R"({"type":"signal","from":"d9","signal":{"kind":"offer","session":"s","sdp":null}})");
  ASSERT_TRUE(null_sdp.has_value());
  EXPECT_FALSE(std::get<IncomingSignal>(*null_sdp).signal.sdp);

  // What is written reads back.
  Signal unspecified{"offer", "s", SignalDescription{SdpType::Unspecified, "x"}};
  auto back = read_signal(signal_json(unspecified));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, unspecified);
}

TEST(PreviewMessages, RefusedTexts) {
  std::string service = service_text();
  std::string no_pid = service;
  no_pid.replace(no_pid.find(R"("pid":4242,)"), 11, "");
  // Without its port and its working folder: the port comes first in the record.
  std::string no_port_no_cwd = service;
  no_port_no_cwd.replace(no_port_no_cwd.find(R"("port":5173,)"), 12, "");
  no_port_no_cwd.replace(no_port_no_cwd.find(R"("cwd":"/home/u/shop",)"), 21, "");
  std::string no_owned = service;
  no_owned.replace(no_owned.find(R"(,"rovediziOwned":true)"), 21, "");
  std::string owned_text = service;
  owned_text.replace(owned_text.find(R"("rovediziOwned":true)"), 20, R"("rovediziOwned":"yes")");
  std::string twice_port = service;
  twice_port.replace(twice_port.find(R"("port":5173,)"), 12, R"("port":1,"port":5173,)");
  const std::string types = "expected one of `catalog`, `signal`, `gone`";
  // An empty text stands for the JSON reader's own error about the message.
  using Kind = MessageError::Kind;
  const struct {
    Kind kind;
    std::string text;
    std::string words;
  } cases[] = {
      {Kind::Syntax, "pong", ""},
      {Kind::Syntax, "ping", ""},
      {Kind::Syntax, "", ""},
      {Kind::Syntax, R"({"type":"gone","device":"d2"} x)", ""},
      {Kind::Duplicate, R"({"type":"gone","device":"d2","device":"d3"})",
       "duplicate field `device`"},
      {Kind::Duplicate, R"({"type":"gone","type":"gone","device":"d2"})", "duplicate field `type`"},
      {Kind::Duplicate,
       R"({"type":"signal","from":"d9","signal":{"kind":"offer","session":"s","session":"t"}})",
       "duplicate field `session`"},
      {Kind::Duplicate,
       R"({"type":"signal","from":"d9","signal":{"kind":"offer","session":"s","sdp":{"type":"offer","sdp":"a","sdp":"b"}}})",
       "duplicate field `sdp`"},
      {Kind::Duplicate, R"({"type":"catalog","device":"d2","services":[)" + twice_port + "]}",
       "duplicate field `port`"},
      {Kind::UnknownType, R"({"type":"hello"})", "unknown variant `hello`, " + types},
      {Kind::NoType, R"({"device":"d2"})", "missing field `type`, " + types},
      {Kind::TypeNotText, R"({"type":7,"device":"d2"})", "invalid type for `type`, " + types},
      {Kind::Missing, R"({"type":"gone"})", "missing field `device`"},
      {Kind::NotText, R"({"type":"gone","device":5})",
       "invalid type for `device`: expected a string"},
      {Kind::NotRecord, R"([1])", "invalid type: expected an object"},
      {Kind::Missing, R"({"type":"catalog","device":"d2"})", "missing field `services`"},
      {Kind::NotSequence, R"({"type":"catalog","device":"d2","services":{}})",
       "invalid type for `services`: expected a sequence"},
      {Kind::Missing, R"({"type":"catalog","device":"d2","services":[)" + no_pid + "]}",
       "missing field `pid`"},
      {Kind::Missing, R"({"type":"catalog","device":"d2","services":[)" + no_port_no_cwd + "]}",
       "missing field `port`"},
      {Kind::NotService, R"({"type":"catalog","device":"d2","services":[)" + service + ",1]}",
       "invalid type: expected a preview service"},
      {Kind::Missing, R"({"type":"catalog","device":"d2","services":[)" + no_owned + "]}",
       "missing field `rovediziOwned`"},
      {Kind::NotBoolean, R"({"type":"catalog","device":"d2","services":[)" + owned_text + "]}",
       "invalid type for `rovediziOwned`: expected a boolean"},
      {Kind::Missing, R"({"type":"signal","from":"d9"})", "missing field `signal`"},
      {Kind::NotRecord, R"({"type":"signal","from":"d9","signal":3})",
       "invalid type for `signal`: expected an object"},
      {Kind::Missing, R"({"type":"signal","from":"d9","signal":{"kind":"offer"}})",
       "missing field `session`"},
      {Kind::UnknownField,
       R"({"type":"signal","from":"d9","signal":{"kind":"offer","session":"s","to":"x"}})",
       "unknown field `to`, expected one of \"kind\", \"session\" or \"sdp\""},
      {Kind::UnknownSdpType,
       R"({"type":"signal","from":"d9","signal":{"kind":"offer","session":"s","sdp":{"type":"unspecified","sdp":""}}})",
       "unknown variant `unspecified`, expected one of `offer`, `pranswer`, `answer`, "
       "`rollback`, `Unspecified`"},
      {Kind::Missing,
       R"({"type":"signal","from":"d9","signal":{"kind":"offer","session":"s","sdp":{"type":"offer"}}})",
       "missing field `sdp`"},
      {Kind::NotRecord,
       R"({"type":"signal","from":"d9","signal":{"kind":"offer","session":"s","sdp":"v=0"}})",
       "invalid type for `sdp`: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_incoming(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind);
    const std::string expected =
        c.words.empty() ? util::json_parse(c.text).error().message : c.words;
    EXPECT_EQ(to_string(read.error()), expected);
  }
}

// A key no reader of the message reads may repeat, at its level or inside a value it skips, and
// keeps its last value; only a record's own keys given twice refuse the message.
TEST(PreviewMessages, RepeatsOfKeysNoReaderReadsAreIgnored) {
  std::string service = service_text();
  service.insert(1, R"("extra":1,"extra":{"a":1,"a":2},)");
  auto catalog = read_incoming(R"({"note":1,"note":2,"type":"catalog","device":"d2","services":[)" +
                               service + "]}");
  ASSERT_TRUE(catalog) << to_string(catalog.error());
  EXPECT_EQ(std::get<IncomingCatalog>(*catalog).services.size(), 1u);
  auto signal = read_incoming(
      R"({"type":"signal","x":[{"k":1,"k":2}],"from":"d9","signal":{"kind":"answer","session":"s",)"
      R"("sdp":{"type":"answer","sdp":"v=0","extra":1,"extra":2}}})");
  ASSERT_TRUE(signal) << to_string(signal.error());
  EXPECT_EQ(std::get<IncomingSignal>(*signal).signal.sdp->sdp, "v=0");
}

TEST(PreviewMessages, AServiceReadsFromItsThirteenValuesInRecordOrderToo) {
  const json::value record = service_json(sample_service());
  json::array values;
  for (const auto& member : record.as_object()) values.push_back(member.value());
  auto read = read_service_record(values);
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  EXPECT_EQ(*read, sample_service());
  auto incoming = read_incoming(R"({"type":"catalog","device":"d2","services":[)" +
                                util::json_compact(values) + "]}");
  ASSERT_TRUE(incoming.has_value()) << to_string(incoming.error());
  EXPECT_EQ(std::get<IncomingCatalog>(*incoming).services.at(0), sample_service());

  json::array short_by_one = values;
  short_by_one.pop_back();
  json::array one_more = values;
  one_more.push_back(1);
  json::array port_as_text = values;
  port_as_text[8] = "5173";
  const struct {
    json::array values;
    std::string_view words;
  } bad[] = {
      {short_by_one, "invalid length 12, expected 13 elements"},
      {one_more, "invalid length 14, expected 13 elements"},
      {port_as_text, "invalid type for `port`: expected an unsigned integer"},
      {json::array{}, "invalid length 0, expected 13 elements"},
  };
  for (const auto& c : bad) {
    auto refused = read_service_record(c.values);
    ASSERT_FALSE(refused.has_value()) << util::json_compact(c.values);
    EXPECT_EQ(to_string(refused.error()), c.words);
  }
}

TEST(PreviewMessages, ServiceNumbersInRange) {
  json::value record = service_json(sample_service());
  const struct {
    json::value port;
    std::string_view words;
  } cases[] = {
      {70000, "invalid value for `port`: out of range"},
      {-1, "invalid type for `port`: expected an unsigned integer"},
      {1.5, "invalid type for `port`: expected an unsigned integer"},
  };
  for (const auto& c : cases) {
    record.as_object()["port"] = c.port;
    auto refused = read_service_record(record);
    ASSERT_FALSE(refused.has_value()) << c.words;
    EXPECT_EQ(to_string(refused.error()), c.words);
  }
}

}  // namespace
}  // namespace rovedizi::preview
