// The device a data folder belongs to, seen from outside a real engine process: a device-id
// damaged or deleted while the engine was killed is mended from the folder's registry, so the
// restarted engine is the device its chats name and their messages are delivered.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/testing/child.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/engine_process.h"
#include "util/json_write.h"
#include "util/read_file.h"

namespace rovedizi {
namespace device_identity_e2e {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using app::testing::eventually;
using app::testing::TempDir;
using tests::Engine;
using tests::kLong;

std::size_t count_of(const std::string& log, std::string_view text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The files set aside beside device-id.
std::vector<fs::path> set_aside(const fs::path& data) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with("device-id.damaged-"))
      out.push_back(entry.path());
  }
  return out;
}

// How many user entries of the transcript hold `text`.
std::size_t user_entries(Engine& engine, const std::string& chat, const std::string& text) {
  std::size_t n = 0;
  for (const auto& e : engine.transcript(chat)) {
    const auto& entry = e.as_object();
    if (entry.at("role") != "user") continue;
    if (tests::user_text(entry) == text) ++n;
  }
  return n;
}

struct Damage {
  const char* name;
  // What device-id holds after the kill, from the id it held; none: the file is deleted.
  std::optional<std::string> (*content)(const std::string& id);
};

void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.name;
}

const Damage kDamages[] = {
    {"zero bytes", [](const std::string&) { return std::optional(std::string(36, '\0')); }},
    {"cut short", [](const std::string& id) { return std::optional(id.substr(0, 18)); }},
    {"no text",
     [](const std::string&) {
       return std::optional(std::string("\xff\xfe\xc3\x28\x80\xc0\xf5\xff"));
     }},
    {"another id",
     [](const std::string&) {
       return std::optional(std::string("0b7e6a1c-5d2f-4e8a-9c3b-1f2e3d4c5b6a"));
     }},
    {"deleted", [](const std::string&) { return std::optional<std::string>(); }},
};

class DamagedDeviceId : public ::testing::TestWithParam<Damage> {};

// A chat of this device with a finished turn; the engine killed from outside; device-id damaged.
// The restarted engine is the same device: device-id holds the recorded id again (what was
// found kept aside), one warning says so, and a message to the old chat starts its turn while
// one queued behind it is sent at once on request.
TEST_P(DamagedDeviceId, TheRestartIsTheDeviceItsRegistryRecorded) {
  const Damage damage = GetParam();
  TempDir dir;
  const fs::path file = dir.path() / "data" / "device-id";
  std::string id;
  {
    Engine engine(dir, {{"ROVEDIZI_ADAPTER_PREWARM", "0"}});
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    id = engine.process().device_id();
    tests::create_chat_in(engine, "chat-1", dir.path());
    engine.queue("chat-1", "hello");
    ASSERT_TRUE(eventually(
        [&] {
          return user_entries(engine, "chat-1", "hello") == 1 &&
                 engine.session_status("chat-1") == "idle";
        },
        kLong));
    engine.process().child().signal(SIGKILL);
    engine.process().child().wait();
  }
  const auto content = damage.content(id);
  if (content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *content;
  } else {
    fs::remove(file);
  }

  // Turns that run until the engine stops: the second message waits behind the first.
  Engine engine(dir, {{"ROVEDIZI_ADAPTER_PREWARM", "0"}, {"ROVEDIZI_MOCK_DELAY_MS", "600000"}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  auto info = engine.call("EngineInfo", "null");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->at("deviceId"), json::value(id));
  EXPECT_EQ(util::read_file(file).value_or(""), id);
  const auto aside = set_aside(dir.path() / "data");
  if (content) {
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(util::read_file(aside[0]).value_or("") == *content)
        << "the set-aside file is not the file found";
  } else {
    EXPECT_TRUE(aside.empty());
  }
  const std::string log = engine.process().child().err();
  EXPECT_EQ(count_of(log, "device identity:"), 1u) << log;
  EXPECT_EQ(count_of(log, "this data folder's registry recorded"), 1u) << log;

  engine.queue("chat-1", "second");
  ASSERT_TRUE(eventually(
      [&] {
        return user_entries(engine, "chat-1", "second") == 1 &&
               engine.session_status("chat-1") == "working";
      },
      kLong))
      << util::json_compact(engine.transcript("chat-1"));
  const std::string third = engine.queue("chat-1", "third");
  ASSERT_TRUE(eventually(
      [&] { return engine.queue_texts("chat-1") == std::vector<std::string>{"third"}; }, kLong));
  auto sent = engine.value("SendQueuedMessageNow",
                           util::json_compact(json::object{{"chatId", "chat-1"}, {"id", third}}));
  EXPECT_EQ(util::json_compact(sent), R"({"sent":true})");
  EXPECT_TRUE(eventually([&] { return user_entries(engine, "chat-1", "third") == 1; }, kLong))
      << util::json_compact(engine.transcript("chat-1"));
  EXPECT_TRUE(engine.stop());

  // The next start finds the file as mended: nothing more is set aside or said.
  Engine again(dir, {{"ROVEDIZI_ADAPTER_PREWARM", "0"}});
  ASSERT_TRUE(again.listening()) << again.process().child().err();
  EXPECT_EQ(again.process().device_id(), id);
  EXPECT_EQ(set_aside(dir.path() / "data").size(), aside.size());
  EXPECT_EQ(count_of(again.process().child().err(), "device identity:"), 0u);
  EXPECT_TRUE(again.stop());
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedDeviceId, ::testing::ValuesIn(kDamages),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace device_identity_e2e
}  // namespace rovedizi
