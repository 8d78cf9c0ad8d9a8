/*
 * Checks the upload, visual publishing and design params readers against JSON text, covering both
 * the values they produce and the messages they fail with. Viewports get a round trip: each case
 * is read inside an OpenParams request and written back with to_json, so one table covers parsing,
 * rounding and output. Reports are checked for the split between the two named keys and the body
 * that keeps the rest.
 */
#include "engine/wire/rpc_types/design_params.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using testing::read_message;
using testing::read_ok;
using testing::ReadCase;

// Spells out the bounds instead of using kMinWidth and kMaxWidth, so changing either constant
// fails these tests until the text here is updated.
constexpr std::string_view kViewportError =
    "viewport must be fit, desktop, tablet, mobile or a width from 240 to 3840 CSS px";

TEST(DesignParamsRead, Uploads) {
  EXPECT_FALSE(read_ok<UploadChunkParams>(R"({"uploadId":"u","data":"AA=="})").seq);
  // The array form follows the described member order: uploadId, data, seq.
  EXPECT_EQ(read_ok<UploadChunkParams>(R"(["u","AA==",3])").seq, 3u);
  EXPECT_EQ(read_message<UploadChunkParams>(R"({"uploadId":"u","data":"","seq":-1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_message<UploadChunkParams>(R"({"uploadId":"u","data":"","seq":1.5})"),
            "invalid type: floating point `1.5`, expected u64");
  // A Defaulted field left out reads as the type's zero value, here offset 0.
  EXPECT_EQ(*read_ok<ReadAttachmentChunkParams>(R"({"path":"p"})").offset, 0u);

  EXPECT_TRUE(read_ok<PublishVisualParams>(R"({"chatId":"c","title":"t","script":"s"})")
                  .assets->entries.empty());
  // Sorted by name in byte order (upper case before lower); a repeated name keeps its last text.
  auto visual = read_ok<PublishVisualParams>(
      R"({"chatId":"c","title":"t","script":"s",)"
      R"("assets":{"b.png":"Qg==","a.png":"QQ==","c.png":"Qw==","a.png":"RA==","B.png":"Qg=="}})");
  EXPECT_EQ(visual.assets->entries,
            (std::vector<std::pair<std::string, std::string>>{
                {"B.png", "Qg=="}, {"a.png", "RA=="}, {"b.png", "Qg=="}, {"c.png", "Qw=="}}));
  // Leaving assets out gives an empty list, but an explicit null is a value of the wrong type and
  // is refused.
  EXPECT_EQ(
      read_message<PublishVisualParams>(R"({"chatId":"c","title":"t","script":"s","assets":null})"),
      "invalid type: null, expected a map");
  EXPECT_EQ(read_message<PublishVisualParams>(
                R"({"chatId":"c","title":"t","script":"s","assets":{"a":5}})"),
            "invalid type: integer `5`, expected a string");
}

TEST(DesignParamsRead, Viewports) {
  struct Case {
    std::string_view viewport;
    std::string_view outcome;  // a word, a width, or "error"
  } cases[] = {
      {R"(" Tablet ")", "tablet"},
      {R"("fit")", "fit"},
      {R"("1024px")", "1024"},
      {"1024", "1024"},
      {R"("239.6")", "error"},
      {"240.4", "240"},
      {"3840.4", "error"},
      {"3840", "3840"},
      {"true", "error"},
      {R"("wide")", "error"},
      {R"("1e3")", "1000"},
      {R"("px")", "error"},
      {"[]", "error"},
      {"2500.5", "2501"},
      {R"("+1024px")", "1024"},
      {R"("+-1024")", "error"},
      {R"("++1024")", "error"},
      {R"("\u00a0Mobile\u2003")", "mobile"},
      {R"("\u3000800\u00a0")", "800"},
  };
  for (const auto& c : cases) {
    auto read = read_params<OpenParams>(
        testing::json(std::string(R"({"chatId":"c","viewport":)") + std::string(c.viewport) + "}"));
    // The same message is expected for a wrong type, an unknown word and a width out of range.
    if (c.outcome == "error") {
      ASSERT_FALSE(read) << c.viewport;
      EXPECT_EQ(read.error().message, kViewportError);
      continue;
    }
    ASSERT_TRUE(read) << c.viewport;
    ASSERT_TRUE(read->viewport);
    auto written = read->viewport->to_json();
    // to_json gives a string for a preset and an unsigned integer for a width, so the outcome
    // column is compared as text in both branches.
    if (written.is_string()) {
      EXPECT_EQ(written.as_string(), c.outcome) << c.viewport;
    } else {
      EXPECT_EQ(std::to_string(written.as_uint64()), c.outcome) << c.viewport;
    }
  }
  // An explicit null for an Optional field reads the same as leaving the key out.
  auto open = read_ok<OpenParams>(R"({"chatId":"c","viewport":null})");
  EXPECT_FALSE(open.viewport);
  EXPECT_FALSE(open.path);
  EXPECT_FALSE(open.canvas.value_or(false));
}

TEST(DesignParamsRead, ResponsesAndReports) {
  EXPECT_EQ(read_message<DesignResponse>(R"({"requestId":"r"})"), "missing field `ok`");
  auto response = read_ok<DesignResponse>(
      R"({"requestId":"r","ok":true,"contentHeight":812.5,"console":[{"level":"log","message":"m","line":4}]})");
  // 812.5 has an exact float value, so comparing for equality is sound.
  EXPECT_EQ(*response.contentHeight, 812.5f);
  ASSERT_EQ(response.console->size(), 1u);
  EXPECT_EQ((*response.console)[0].line, 4u);
  // The failure inside a console line names just the inner field, with no path to the element that
  // lacks it.
  EXPECT_EQ(
      read_message<DesignResponse>(R"({"requestId":"r","ok":true,"console":[{"level":"l"}]})"),
      "missing field `message`");
  EXPECT_EQ(read_message<DesignResponse>(R"({"requestId":"r","ok":true,"contentHeight":"x"})"),
            "invalid type: string \"x\", expected f32");

  // kind sits between two other keys on purpose of order: taking it out must leave level first and
  // message second in the body.
  auto report =
      read_ok<DesignReport>(R"({"chatId":"c","level":"warn","kind":"console","message":"m"})");
  EXPECT_EQ(report.kind, "console");
  ASSERT_EQ(report.body.size(), 2u);
  EXPECT_EQ(report.body.begin()->key(), "level");
  // Unlike the records above, a report has no array form, and both named keys are required and
  // must be strings.
  const ReadCase cases[] = {
      {R"(["c","console","warn","m"])", "invalid type: sequence, expected struct Report"},
      {R"({"kind":"error"})", "missing field `chatId`"},
      {R"({"chatId":"c"})", "missing field `kind`"},
      {R"({"chatId":5,"kind":"k"})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<DesignReport>(c.params), c.message);
}

}  // namespace
}  // namespace rovedizi::rpc_types
