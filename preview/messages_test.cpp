#include "preview/messages.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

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
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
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
  ASSERT_TRUE(signal.has_value()) << signal.error();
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
  const std::string cases[] = {
      "pong",
      "ping",
      "",
      R"({"type":"hello"})",
      R"({"device":"d2"})",
      R"({"type":7,"device":"d2"})",
      R"({"type":"gone"})",
      R"({"type":"gone","device":5})",
      R"({"type":"gone","device":"d2"} x)",
      R"({"type":"gone","device":"d2","device":"d3"})",
      R"([1])",
      R"({"type":"catalog","device":"d2"})",
      R"({"type":"catalog","device":"d2","services":{}})",
      R"({"type":"catalog","device":"d2","services":[)" + no_pid + "]}",
      R"({"type":"catalog","device":"d2","services":[)" + service + ",1]}",
      R"({"type":"signal","from":"d9"})",
      R"({"type":"signal","from":"d9","signal":{"kind":"offer"}})",
      R"({"type":"signal","from":"d9","signal":{"kind":"offer","session":"s","to":"x"}})",
      R"({"type":"signal","from":"d9","signal":{"kind":"offer","session":"s","sdp":{"type":"unspecified","sdp":""}}})",
      R"({"type":"signal","from":"d9","signal":{"kind":"offer","session":"s","sdp":{"type":"offer"}}})",
      R"({"type":"signal","from":"d9","signal":{"kind":"offer","session":"s","sdp":"v=0"}})",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(read_incoming(text).has_value()) << text;
  }
  auto unknown = read_incoming(R"({"type":"hello"})");
  EXPECT_NE(unknown.error().find("`catalog`, `signal`, `gone`"), std::string::npos)
      << unknown.error();
}

TEST(PreviewMessages, AServiceReadsFromItsThirteenValuesInRecordOrderToo) {
  const json::value record = service_json(sample_service());
  json::array values;
  for (const auto& member : record.as_object()) values.push_back(member.value());
  auto read = read_service_record(values);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, sample_service());
  auto incoming = read_incoming(R"({"type":"catalog","device":"d2","services":[)" +
                                util::json_compact(values) + "]}");
  ASSERT_TRUE(incoming.has_value()) << incoming.error();
  EXPECT_EQ(std::get<IncomingCatalog>(*incoming).services.at(0), sample_service());

  json::array short_by_one = values;
  short_by_one.pop_back();
  json::array one_more = values;
  one_more.push_back(1);
  json::array port_as_text = values;
  port_as_text[8] = "5173";
  for (const json::array& bad : {short_by_one, one_more, port_as_text, json::array{}})
    EXPECT_FALSE(read_service_record(bad).has_value()) << util::json_compact(bad);
}

TEST(PreviewMessages, ServiceNumbersInRange) {
  json::value record = service_json(sample_service());
  record.as_object()["port"] = 70000;
  EXPECT_FALSE(read_service_record(record).has_value());
  record.as_object()["port"] = -1;
  EXPECT_FALSE(read_service_record(record).has_value());
  record.as_object()["port"] = 1.5;
  EXPECT_FALSE(read_service_record(record).has_value());
}

}  // namespace
}  // namespace rovedizi::preview
