#include "engine/checkouts/terminals/terminal_event.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <limits>

#include "util/base64.h"
#include "util/json_write.h"

namespace rovedizi::terminals {
namespace {

namespace json = boost::json;

TerminalEvent output(std::uint64_t seq, std::string_view batch) {
  return output_event(seq, batch);
}

TerminalEvent exit_event(std::uint64_t seq, std::int32_t code,
                         std::optional<std::string> signal = {}) {
  TerminalEvent event;
  event.kind = TerminalEvent::Kind::Exit;
  event.seq = seq;
  event.exit_code = code;
  event.signal = std::move(signal);
  return event;
}

// The item text written directly is, byte for byte, what the JSON writer gives for the item's
// value, and an output item's data reads back to the batch.
TEST(TerminalEvent, WrittenTextIsTheJsonWritersText) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string report = "\x1b]7501;state=working:id=build\x07";
  struct Case {
    const char* name;
    TerminalEvent event;
    std::optional<std::string> batch;
  };
  const std::vector<Case> cases = {
      {"empty batch", output(1, ""), ""},
      {"every byte value", output(2, every_byte), every_byte},
      {"report's first half", output(3, report.substr(0, 9)), report.substr(0, 9)},
      {"report's second half", output(4, report.substr(9)), report.substr(9)},
      {"UTF-8 and CR LF", output(5, "h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x8e\x89\r\n"),
       "h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x8e\x89\r\n"},
      {"largest seq", output(std::numeric_limits<std::uint64_t>::max(), "x"), "x"},
      {"exit 0", exit_event(6, 0), std::nullopt},
      {"negative exit", exit_event(7, -1), std::nullopt},
      {"largest exit", exit_event(8, std::numeric_limits<std::int32_t>::max()), std::nullopt},
      {"signal to escape", exit_event(9, 1, "SIG\"TERM\\\n\x01"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = *event_text(c.event);
    EXPECT_EQ(text, util::json_compact(json::value(event_item(c.event))));
    if (c.batch) {
      auto parsed = json::parse(text);
      EXPECT_EQ(util::base64_decode(parsed.at("data").as_string()), *c.batch);
      // The backlog counts the Base64 text, read back from inside the item.
      EXPECT_EQ(c.event.data(), util::base64_encode(*c.batch));
      EXPECT_EQ(c.event.backlog_size(), util::base64_encode(*c.batch).size());
      // The item's text is the event's own: every subscriber shares it.
      EXPECT_EQ(event_text(c.event), c.event.text);
    } else {
      EXPECT_EQ(c.event.backlog_size(), 16u);
    }
  }
}

}  // namespace
}  // namespace rovedizi::terminals
