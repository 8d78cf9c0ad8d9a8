#include "engine/dispatch/visual_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "util/read_file.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::dispatch {
namespace {

namespace fs = std::filesystem;

class VisualStore : public ::testing::Test {
 protected:
  std::expected<StoredVisual, VisualError> store(const fs::path& folder, const std::string& script,
                                                 const VisualAssets& assets = {}) {
    return run_visual_script(folder, "v:1", script, assets,
                             std::make_shared<std::atomic<bool>>(false));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder_))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name) << text;
  }

  util::testing::TempDir tmp_;
  fs::path folder_ = tmp_.path();
};

TEST_F(VisualStore, WritesOnlyAfterTheDryRunPasses) {
  auto failed = store(folder_, "return 5");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().which, VisualError::Case::ScriptFailed);
  EXPECT_EQ(failed.error().script_error.which, visual::RunError::Case::NotView);
  EXPECT_EQ(to_string(failed.error()),
            "visual script failed: the script returned a number; return a view function or a ui "
            "node");
  EXPECT_TRUE(names().empty());

  auto plain = store(folder_, "return ui.column {}");
  ASSERT_TRUE(plain) << to_string(plain.error());
  EXPECT_EQ(names(), (std::vector<std::string>{"v:1-visual.luau"}));
  EXPECT_EQ(util::read_file(plain->path).value_or(""), "return ui.column {}");
}

// Each asset is stored under the id in the order given, with the list of their names; a
// later entry of a repeated name is the one the script reads.
TEST_F(VisualStore, WritesEachAssetAndTheListOfTheirNamesInOrder) {
  auto stored = store(folder_ / "deep" / "visuals", "print(#ui.ticks(0, 1)) return ui.column {}",
                      {{"b.glb", "B"}, {"a.png", "A"}});
  ASSERT_TRUE(stored) << to_string(stored.error());
  const fs::path visuals = folder_ / "deep" / "visuals";
  EXPECT_EQ(stored->path, visuals / "v:1-visual.luau");
  EXPECT_EQ(stored->printed, (std::vector<std::string>{"6"}));
  EXPECT_EQ(util::read_file(visuals / "v:1-asset-b.glb").value_or(""), "B");
  EXPECT_EQ(util::read_file(visuals / "v:1-asset-a.png").value_or(""), "A");
  EXPECT_EQ(util::read_file(visuals / "v:1-assets.json").value_or(""), R"(["b.glb","a.png"])");
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(visuals))
    files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"v:1-asset-a.png", "v:1-asset-b.glb",
                                             "v:1-assets.json", "v:1-visual.luau"}));
  remove_visual_files(visuals, "v:1");
  EXPECT_TRUE(fs::is_empty(visuals));
}

TEST_F(VisualStore, AFolderThatCannotBeMadeAnswersTheSystemText) {
  write("file", "x");
  auto stored = store(folder_ / "file" / "visuals", "return ui.column {}");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().which, VisualError::Case::FolderNotMade);
  EXPECT_EQ(stored.error().cause, std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(to_string(stored.error()), std::make_error_code(std::errc::not_a_directory).message());
}

// A file whose copy cannot be made answers the system's text; a copy that cannot be put in
// place answers as not persisted. Neither leaves a file of the visual behind.
TEST_F(VisualStore, AFileThatCannotBeWrittenOrPutInPlaceSaysWhich) {
  // The asset's own name fits the folder; its temporary copy's longer name does not.
  const std::string name(230, 'a');
  auto unmade = store(folder_, "return ui.column {}", {{name, "bytes"}});
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error().which, VisualError::Case::FileNotWritten);
  EXPECT_EQ(to_string(unmade.error()),
            std::make_error_code(std::errc::filename_too_long).message());
  EXPECT_TRUE(names().empty());

  // A folder holding a file stands where the script goes: the rename over it fails.
  fs::create_directories(folder_ / "v:1-visual.luau");
  write("v:1-visual.luau/inside", "x");
  auto unplaced = store(folder_, "return ui.column {}", {{"a.png", "a"}});
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error().which, VisualError::Case::FileNotPersisted);
  EXPECT_EQ(to_string(unplaced.error()),
            "failed to persist temporary file: " + unplaced.error().cause.message());
  EXPECT_EQ(names(), (std::vector<std::string>{"v:1-visual.luau"}));
}

TEST_F(VisualStore, RemovalFollowsOnlyAWellFormedListOfNames) {
  struct Case {
    std::string list;  // the assets list as stored; empty for none
    bool assets_removed;
  };
  const Case cases[] = {
      {R"(["a.png","b.glb"])", true},
      {"", false},
      {R"(["a.png",5,"b.glb"])", false},
      {R"(["a.png","b.glb","../v:1-asset-b.glb"])", false},
      {R"(["a.png","b.glb",".hidden"])", false},
      {"not json", false},
  };
  for (const auto& [list, assets_removed] : cases) {
    write("v:1-visual.luau", "return ui.column {}");
    write("v:1-asset-a.png", "a");
    write("v:1-asset-b.glb", "b");
    if (!list.empty()) write("v:1-assets.json", list);
    remove_visual_files(folder_, "v:1");
    const auto left = names();
    const std::vector<std::string> kept{"v:1-asset-a.png", "v:1-asset-b.glb"};
    EXPECT_EQ(left, assets_removed ? std::vector<std::string>{} : kept) << list;
    for (const auto& name : left) fs::remove(folder_ / name);
  }
}

// A list that names a path is not followed, so removal never reaches outside the folder.
TEST_F(VisualStore, RemovalNeverFollowsAListedPath) {
  const fs::path visuals = folder_ / "visuals";
  fs::create_directories(visuals / "v:1-asset-x");
  write("victim", "kept");
  std::ofstream(visuals / "v:1-assets.json") << R"(["x/../../victim"])";
  remove_visual_files(visuals, "v:1");
  EXPECT_EQ(util::read_file(folder_ / "victim").value_or(""), "kept");
  EXPECT_FALSE(fs::exists(visuals / "v:1-assets.json"));
}

}  // namespace
}  // namespace rovedizi::dispatch
