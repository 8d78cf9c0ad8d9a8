/*
 * Pins the simulator rules with small literal inputs: text cutting, virtual-device names, device
 * order and lookup, the readers of hub JSON, error wording and the Android SDK search. Most cases
 * feed a string to a reader and check either the record or the kind of error that comes back. The
 * SDK search runs against a temporary folder tree and a map standing in for the environment, so
 * the machine's own SDK and variables play no part. The wording checks compare whole sentences, so
 * rewording a message means changing its row here.
 */
#include "engine/devices/simulators/device_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "engine/devices/simulators/errors.h"
#include "engine/devices/simulators/hub/records.h"
#include "engine/devices/simulators/sdk/android_sdk.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::simulators {
namespace {

namespace fs = std::filesystem;

// Sets just the fields that ordering and lookup read; the empty string and the final false affect
// neither.
HubDevice device(std::string id, std::string name, SimulatorPlatform platform, bool booted) {
  return HubDevice{std::move(id), std::move(name), platform, "", booted, false};
}

TEST(SimulatorRules, Truncate) {
  EXPECT_EQ(truncate_text("abc", 3), "abc");
  // 1,999 bytes and the three-byte ellipsis; a cut never splits a character.
  auto cut = truncate_text(std::string(2500, 'x'), 2000);
  EXPECT_EQ(cut.size(), 2002u);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  // The text is the four bytes 61 C3 BC 62. With limit 3 the cut starts at index 2, on the second
  // byte of the two-byte letter, and backs up to 1, so the whole letter goes.
  EXPECT_EQ(truncate_text("a\u00fcb", 3), "a\u2026");
}

TEST(SimulatorRules, AvdNamesOrderAndLookup) {
  // The padded name survives because trimming comes before the test for a space. The first line
  // falls to its INFO prefix, the blank one for being empty and the last for its inner space.
  EXPECT_EQ(parse_avd_names("INFO    | Storing crashdata\n  Pixel_8_API_35 \n\nwith space\n"),
            (std::vector<std::string>{"Pixel_8_API_35"}));
  std::vector<HubDevice> devices = {device("p", "Pixel", SimulatorPlatform::android, true),
                                    device("i", "iPhone 16", SimulatorPlatform::ios, false),
                                    device("a", "iPad Air", SimulatorPlatform::ios, true)};
  // Pixel is booted and comes first in the input, yet must end last: platform outranks the booted
  // state.
  sort_devices(devices);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].name, "iPad Air");
  EXPECT_EQ(devices[1].name, "iPhone 16");
  EXPECT_EQ(devices[2].name, "Pixel");
  // An id match beats a name match; names compare without ASCII case.
  std::vector<HubDevice> lookup = {device("x", "iPad Air", SimulatorPlatform::ios, false),
                                   device("iPad Air", "Other", SimulatorPlatform::ios, false)};
  EXPECT_EQ(find_device(SimulatorPlatform::ios, "iPad Air", lookup)->name, "Other");
  EXPECT_EQ(find_device(SimulatorPlatform::ios, "IPAD AIR", lookup)->id, "x");
  // The id exists, but on an iOS device; platform has to match for ids as well as names.
  EXPECT_FALSE(find_device(SimulatorPlatform::android, "x", lookup));
}

TEST(SimulatorRules, HubRecordsNoiseAndErrorTexts) {
  // The entry leaves out version, which reads as an empty string instead of failing the list.
  auto list = read_device_list(R"({"simulators":[{"id":"u","name":"n","platform":"ios"}]})");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->simulators[0].version, "");
  // Absent lists read as empty ones, so an empty object is a valid reply.
  EXPECT_TRUE(read_device_list("{}")->simulators.empty());
  // One entry with an unknown platform word fails the whole list; it is not skipped.
  EXPECT_FALSE(read_device_list(R"({"emulators":[{"id":"u","name":"n","platform":"tv"}]})"));
  // A repeated key is refused even where both values are the same.
  EXPECT_FALSE(read_device_list(R"({"errors":[],"errors":[]})"));
  const std::string plist =
      "[apple-utils] Failed to read CoreSimulator plist at /Users/x/Devices/ABC/device.plist:";
  EXPECT_TRUE(is_coresimulator_noise({plist, "ENOENT: no such file"}));
  EXPECT_FALSE(is_coresimulator_noise({plist, "EACCES"}));
  // Covers trimming and dropping together: the padded error loses its spaces, and the second
  // entry's empty message leaves no extra blank line before its detail.
  auto result = read_action_result(
      R"({"ok":false,"error":" boom ","errors":[{"message":"m"},{"message":"","error":"e"}]})");
  ASSERT_TRUE(result);
  EXPECT_EQ(action_error_text(*result), "boom\n\nm\n\ne");
  EXPECT_FALSE(read_action_result("<html></html>"));
  // State is also accepted as an array, in the order pid, port, entry. Writing gives the object
  // form, so an array file changes shape once it is saved.
  auto state = read_state_file(R"([12,8080,"/x/hub.js"])");
  ASSERT_TRUE(state);
  EXPECT_EQ(write_state_file(*state), R"({"pid":12,"port":8080,"entry":"/x/hub.js"})");
  // 70000 is above 65535, the highest port number.
  EXPECT_FALSE(read_state_file(R"({"pid":1,"port":70000,"entry":"e"})"));
  EXPECT_FALSE(read_state_file(R"({"pid":1,"entry":"e"})"));
}

// A leftover hub is signalled by its recorded pid: only a value naming one process other than
// init is taken, never one that turns into a group or into -1 (every process) as a signed pid.
TEST(SimulatorRules, OnlyAPidOfOneProcessIsSignalled) {
  // The limits lie around the signed 32-bit range: 2147483647 is the largest positive pid,
  // 2147483648 would wrap to a negative number and 4294967295 to -1. To kill(), 0 means the
  // sender's own process group, and 1 is init.
  const std::pair<std::uint32_t, std::optional<pid_t>> rows[] = {
      {0, std::nullopt},
      {1, std::nullopt},
      {2, 2},
      {2'147'483'647, 2'147'483'647},
      {2'147'483'648, std::nullopt},
      {4'294'967'295, std::nullopt},
  };
  for (const auto& [recorded, process] : rows) {
    auto state = read_state_file(R"({"pid":)" + std::to_string(recorded) +
                                 R"(,"port":8080,"entry":"/x/hub.js"})");
    // Each of these pids must read successfully, so the refusal is hub_process's decision and not
    // the reader's.
    ASSERT_TRUE(state) << recorded;
    EXPECT_EQ(hub_process(*state), process) << recorded;
  }
}

// Creates the parent folders first, since opening an ofstream does not. The file gets no execute
// permission, so a search that demanded it would miss these tools.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
}

TEST(SimulatorRules, HubRecordsThatDoNotReadSayWhichPartFailed) {
  using Case = HubRecordError::Case;
  // An empty message means that the exact wording is not pinned for that row, just the kind of
  // error.
  struct Row {
    std::string text;
    Case which;
    std::string message;
  };
  // NotJson covers a repeated key as well as text that does not parse; a missing field or one of
  // the wrong type, such as an object in place of a list, is BadField.
  const std::vector<Row> lists = {
      {"<html></html>", Case::NotJson, ""},
      {R"({"simulators":[{"id":"u","platform":"ios"}]})", Case::BadField, "missing field `name`"},
      {R"({"errors":[],"errors":[]})", Case::NotJson, ""},
      {R"({"emulators":{}})", Case::BadField, ""},
  };
  for (const auto& row : lists) {
    auto read = read_device_list(row.text);
    // Stops the test here on a successful read, because error() may only be called on an expected
    // that holds no value.
    ASSERT_FALSE(read) << row.text;
    EXPECT_EQ(read.error().which, row.which) << row.text;
    if (!row.message.empty()) {
      EXPECT_EQ(to_string(read.error()), row.message);
    }
    EXPECT_FALSE(to_string(read.error()).empty()) << row.text;
  }
  // A short array is reported by its length, while an object names the field it lacks.
  const std::vector<Row> states = {
      {R"([1,2])", Case::StateLength, "invalid length, expected 3 elements"},
      {R"({"pid":1,"entry":"e"})", Case::BadField, "missing field `port`"},
      {R"({"pid":1,"port":70000,"entry":"e"})", Case::BadField, ""},
      {"pid=1", Case::NotJson, ""},
  };
  for (const auto& row : states) {
    auto read = read_state_file(row.text);
    ASSERT_FALSE(read) << row.text;
    EXPECT_EQ(read.error().which, row.which) << row.text;
    if (!row.message.empty()) {
      EXPECT_EQ(to_string(read.error()), row.message);
    }
  }
  // The ok field is required even when the reply carries an error text.
  auto reply = read_action_result(R"({"error":"x"})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(to_string(reply.error()), "missing field `ok`");
}

TEST(SimulatorRules, ErrorTexts) {
  using Error = SimulatorError;
  using Step = Error::ActionRefused::Step;
  using Start = HubStartError::Case;
  // A refusal without a reason ends in a full stop; with one, a colon and the reason follow. The
  // permission_denied text is taken from the standard library because its wording differs between
  // platforms.
  const std::vector<std::pair<Error, std::string>> rows = {
      {Error{Error::NotRunning{"iPad Air"}}, "iPad Air is not running. Open it first."},
      {Error{Error::ActionRefused{Step::Boot, "Pixel", ""}}, "Pixel did not start."},
      {Error{Error::ActionRefused{Step::Boot, "Pixel", "no disk"}}, "Pixel did not start: no disk"},
      {Error{Error::ActionRefused{Step::Stream, "iPad", "busy"}}, "Could not stream iPad: busy"},
      {Error{Error::ActionRefused{Step::Shutdown, "iPad", "stuck"}},
       "iPad did not shut down: stuck"},
      {Error{Error::ListUnread{HubRecordError::state_length()}},
       "Unexpected device list: invalid length, expected 3 elements"},
      {Error{HubStartError::of(Start::TurnedOff)}, "The device hub is off."},
      {Error{HubStartError::of(Start::NoAnswer)},
       "the device hub did not answer within 30 seconds"},
      {Error{HubStartError::port_unreserved("no room")},
       "could not reserve a loopback port: no room"},
      {Error{HubStartError::os_failed(Start::FolderUnmade,
                                      std::make_error_code(std::errc::permission_denied), "/x/y")},
       "could not create /x/y: " + std::make_error_code(std::errc::permission_denied).message()},
      {Error{HubStartError::harness_failed(Start::InstallFailed,
                                           harness::HarnessError::other("npm said no"))},
       "Installing the device hub failed: npm said no"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(to_string(error), text);
}

TEST(SimulatorRules, AndroidSdkSearch) {
  util::testing::TempDir dir;
  const auto home = dir.path() / "home";
  const auto real = dir.path() / "real-sdk";
  touch(real / "platform-tools" / "adb");
  touch(real / "emulator" / "emulator");
  // The avdmanager under tools/bin is the older layout, which the legacy_avdmanager and "older,
  // unsupported version" checks below depend on.
  touch(real / "tools" / "bin" / "avdmanager");
  fs::create_directories(dir.path() / "links");
  fs::create_symlink(real / "platform-tools" / "adb", dir.path() / "links" / "adb");
  std::map<std::string, std::string> vars = {{"HOME", home.string()},
                                             {"ANDROID_HOME", " "},
                                             {"ANDROID_SDK_ROOT", real.string()},
                                             {"PATH", (dir.path() / "links").string()}};
  // Captures vars by reference, so each later edit of the map is seen by the next search without
  // building a new lookup.
  auto env = [&vars](const std::string& name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
  // A blank ANDROID_HOME skips ANDROID_SDK_ROOT; the adb link on PATH leads to the real SDK.
  auto sdk = android_sdk(env);
  ASSERT_TRUE(sdk);
  EXPECT_EQ(sdk->root, real);
  EXPECT_TRUE(sdk->legacy_avdmanager);
  EXPECT_NE(android_unavailable_reason(sdk)->find("older, unsupported version"), std::string::npos);
  // An ANDROID_HOME that is not UTF-8 counts as not set: ANDROID_SDK_ROOT is the SDK.
  vars["ANDROID_HOME"] = "/tmp/sdk-\xff";
  auto from_root = android_sdk(env);
  ASSERT_TRUE(from_root);
  EXPECT_EQ(from_root->root, real);
  // An explicit empty folder is the SDK, unusable for want of Platform-Tools.
  vars["ANDROID_HOME"] = (dir.path() / "empty").string();
  auto empty = android_sdk(env);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*android_unavailable_reason(empty),
            "Android SDK Platform-Tools are missing from " + (dir.path() / "empty").string() +
                ". Install them in Android Studio's SDK Manager.");
  // A default folder with only the emulator is taken; one with neither is skipped.
  vars.erase("ANDROID_HOME");
  // With both variables gone and PATH empty, HOME is the one lead left to the default folders.
  vars.erase("ANDROID_SDK_ROOT");
  vars["PATH"] = "";
  // This default folder exists but holds no tools, so the search must go on to Android/Sdk, where
  // the next line puts an emulator.
  fs::create_directories(home / "Library" / "Android" / "sdk");
  touch(home / "Android" / "Sdk" / "emulator" / "emulator");
  auto found = android_sdk(env);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, home / "Android" / "Sdk");
  // With no variable set, not even HOME, the search has to end in an empty result.
  EXPECT_FALSE(android_sdk([](const std::string&) { return std::optional<std::string>(); }));
}

}  // namespace
}  // namespace rovedizi::simulators
