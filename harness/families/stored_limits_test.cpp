// The preferences file keeps a title model of any text a call can give: what its writer writes
// reads back unchanged after the file is loaded again.
#include <gtest/gtest.h>

#include <string>

#include "harness/families/harness_prefs.h"
#include "harness/testing/temp_dir.h"
#include "util/testing/edge_texts.h"

namespace rovedizi::harness {
// A namespace of its own: the module's tests compile in batches.
namespace stored_limits {
namespace {

TEST(HarnessPrefsStoredLimits, TitleModelsAtTheEdgesOfTextReadBackFromTheFile) {
  for (const std::string& text : util::testing::edge_texts()) {
    SCOPED_TRACE(text.substr(0, 16));
    testing::TempDir dir;
    const auto path = dir.path() / "harness-prefs.json";
    HarnessPrefs prefs{{proto::HarnessKind::Pi}, proto::HarnessKind::Codex, text};
    save_prefs(path, prefs);
    EXPECT_EQ(load_prefs(path, {proto::HarnessKind::Codex, proto::HarnessKind::Pi}), prefs);
  }
}

}  // namespace
}  // namespace stored_limits
}  // namespace rovedizi::harness
