/*
 * Runs loads and saves against a real temporary folder, checking both the returned names and what
 * is left on disk. Files get there either through save_registry_file or straight from an ofstream,
 * which plants content for the load to judge. The folder's entries are counted after saving, since
 * a leftover temporary file would not show in the results.
 */
#include "preview/registry_file.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "util/read_file.h"
#include "util/testing/temp_dir.h"
#include "util/testing/umask.h"

namespace rovedizi::preview {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order they are declared and each path is built from the one above
// it, so the order must stay. The file itself is not created here.
class RegistryFileTest : public ::testing::Test {
 protected:
  util::testing::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path file = dir / "previews.json";
};

TEST_F(RegistryFileTest, MissingFileGivesTheDeviceLabelAndWritesNothing) {
  auto loaded = load_registry_file(file, "Studio Mac Pro!");
  EXPECT_EQ(loaded.names.device_label, "studio-mac-pro");
  EXPECT_FALSE(loaded.set_aside);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(RegistryFileTest, SavesWholeAndReadsBack) {
  Names names;
  names.device_label = "mac";
  names.peer_labels["d2"] = "mac-2";
  {
    // Owner-only even under an open umask.
    const util::testing::UmaskFor open_mask(0);
    ASSERT_TRUE(save_registry_file(file, write_names(names)));
  }
  EXPECT_EQ(*util::read_file(file), write_names(names));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // The given name "other" must not win: the device name is used only when the stored label is
  // empty.
  auto loaded = load_registry_file(file, "other");
  EXPECT_EQ(loaded.names.device_label, "mac");
  EXPECT_EQ(loaded.names.peer_labels.at("d2"), "mac-2");
  // A stored empty label takes the display name's.
  std::ofstream(file) << R"({"device_label":"","projects":{}})";
  EXPECT_EQ(load_registry_file(file, "Studio").names.device_label, "studio");
}

// Two saves at once each write a temporary file of their own: both succeed and the file holds
// one of the two whole.
TEST_F(RegistryFileTest, SavesAtOnceNeverShareATemporaryFile) {
  Names first;
  first.device_label = "first";
  Names second;
  second.device_label = "second";
  const std::string texts[] = {write_names(first), write_names(second)};
  std::atomic<int> failures{0};
  auto saver = [&](const std::string& text) {
    // Two threads with 200 rounds each make 400 saves to one path, enough for many of them to
    // overlap.
    for (int i = 0; i < 200; ++i)
      if (!save_registry_file(file, text)) ++failures;
  };
  std::thread a(saver, texts[0]);
  std::thread b(saver, texts[1]);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  const auto saved = *util::read_file(file);
  EXPECT_TRUE(saved == texts[0] || saved == texts[1]) << saved;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A damaged names file used to end the engine's start for good; it is now moved aside.
TEST_F(RegistryFileTest, DamagedFileIsSetAsideAndTheEngineStartsEmpty) {
  // Three kinds of damage: valid JSON without the expected fields, a whole object followed by more
  // text, and an empty file. The last shows that an empty file is not treated like a missing one.
  for (std::string_view text : {"{}", "{\"device_label\":\"mac\",\"projects\":{}} trailing", ""}) {
    std::ofstream(file, std::ios::trunc) << text;
    auto loaded = load_registry_file(file, "Studio Mac Pro!");
    EXPECT_EQ(loaded.names.device_label, "studio-mac-pro");
    EXPECT_TRUE(loaded.names.projects.empty());
    ASSERT_TRUE(loaded.set_aside) << text;
    EXPECT_FALSE(fs::exists(file));
    // The bytes must survive the move, so that the damaged file can still be examined.
    EXPECT_EQ(*util::read_file(*loaded.set_aside), text);
    EXPECT_TRUE(loaded.set_aside->filename().string().starts_with("previews.json.bad-"));
    fs::remove(*loaded.set_aside);
  }
}

TEST_F(RegistryFileTest, SaveErrorsAreTheSystemsText) {
  EXPECT_EQ(to_string(save_registry_file("previews.json", "x").error()),
            "preview registry has no parent directory");
  // The parent folder exists, so the save gets past that step and fails only when a file would
  // have to replace a folder.
  fs::create_directories(file);  // a folder in the file's place
  auto failed = save_registry_file(file, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PreviewRegistrySaveError::Kind::System);
  EXPECT_EQ(to_string(failed.error()), os_error_text(failed.error().code.value()));
  EXPECT_NE(to_string(failed.error()).find("(os error "), std::string::npos);
  EXPECT_EQ(os_error_text(EADDRINUSE), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace rovedizi::preview
