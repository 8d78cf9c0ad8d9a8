// Every folder the engine's parts make under the data folder is owner-only whatever the umask:
// a table of the parts that make folders there, each run under umask 000.
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/accounts/agent_accounts/stores/files.h"
#include "engine/accounts/auth/agent_credentials.h"
#include "engine/automations/host/host.h"
#include "engine/checkouts/project_actions/project_actions.h"
#include "engine/checkouts/repos/chat_folder.h"
#include "engine/checkouts/repos/repos_registry.h"
#include "harness/install/zip_extract.h"
#include "harness/testing/temp_dir.h"
#include "util/testing/umask.h"

namespace rovedizi::engine {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// An archive with a folder entry and a file two folders down, as an agent's release has them.
bool write_release_zip(const fs::path& path) {
  int error = 0;
  // ZIP_TRUNCATE discards whatever an existing file at this path held.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  static const char kText[] = "echo tool\n";
  // The size leaves out the terminating zero. The last argument, 0, tells libzip not to free the
  // buffer, which has to stay valid until `zip_close` reads it; being static, it does.
  zip_source_t* source = zip_source_buffer(archive, kText, sizeof kText - 1, 0);
  const bool added = zip_dir_add(archive, "bin/", ZIP_FL_ENC_UTF_8) >= 0 && source != nullptr &&
                     zip_file_add(archive, "lib/sub/tool.sh", source, ZIP_FL_ENC_UTF_8) >= 0;
  if (!added) {
    // `zip_file_add` takes over the source only when it succeeds, so after any failure it is still
    // ours to free, and before the archive is discarded.
    if (source != nullptr) zip_source_free(source);
    zip_discard(archive);
    return false;
  }
  // libzip writes the file at this point, so a full disk or an unwritable folder shows up only in
  // this result.
  return zip_close(archive) == 0;
}

// The mode of `path` in octal, "none" when it cannot be read.
std::string mode_of(const fs::path& path) {
  struct stat st {};
  // `lstat` does not follow a link, so a symbolic link in place of a folder would report its own
  // mode.
  if (::lstat(path.c_str(), &st) != 0) return "none";
  char text[8];
  // The mask drops the file type but keeps the setuid, setgid and sticky bits: an owner-only
  // folder reads "0700", and one with the sticky bit as well reads "1700".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

struct Creator {
  const char* name;
  // Makes its folders under `data`; an error text when it failed.
  std::function<std::optional<std::string>(const fs::path& data)> make;
  // The folders it makes, relative to `data`.
  std::vector<std::string> folders;
};

std::vector<Creator> creators() {
  return {
      {"a scratch chat's folder",
       [](const fs::path& data) -> std::optional<std::string> {
         // The chat's path is written with "~" but no home is given: the folder is expected under
         // the scratch root passed in, `data / "scratch"`.
         auto made = repos::create_chat_folder("~/.rovedizi/scratch/2026-01-02-notes",
                                               data / "scratch", std::nullopt);
         if (!made) return to_string(made.error());
         return std::nullopt;
       },
       {"scratch", "scratch/2026-01-02-notes"}},
      {"a new repository",
       [](const fs::path& data) -> std::optional<std::string> {
         repos::RepoContext context;
         context.data_dir = data;
         asio::io_context io;
         auto made = asio::co_spawn(io, repos::create_repo(context, "demo"), asio::use_future);
         // `co_spawn` only queues the coroutine; without this run, `get` below would wait forever.
         io.run();
         auto repo = made.get();
         if (!repo) return "create_repo failed";
         return std::nullopt;
       },
       {"repos", "repos/demo"}},
      {"the project actions store",
       [](const fs::path& data) -> std::optional<std::string> {
         auto opened = project_actions::ProjectActionsService::open_store(data / "profile");
         if (!opened) return "open_store failed";
         return std::nullopt;
       },
       {"profile"}},
      {"the automations store",
       [](const fs::path& data) -> std::optional<std::string> {
         asio::io_context io;
         auto opened = automations::AutomationHost::open(
             data / "automations", nullptr, automations::system_clock(), io.get_executor());
         if (!opened) return to_string(opened.error());
         return std::nullopt;
       },
       {"automations"}},
      {"the agents' MCP credentials",
       [](const fs::path& data) -> std::optional<std::string> {
         // `clear` reports nothing here, so a folder it failed to make shows up later as the mode
         // "none".
         auth::AgentCredentials(data / "mcp-credentials").clear();
         return std::nullopt;
       },
       {"mcp-credentials"}},
      {"an agent account's sign-in home",
       [](const fs::path& data) -> std::optional<std::string> {
         // One call makes three levels, and the list below names each, so a parent left with wider
         // permissions fails as well as the last folder.
         auto made = agent_accounts::create_private_dir(data / "agent-accounts/claude/.login-1");
         if (!made) return made.error().message();
         return std::nullopt;
       },
       {"agent-accounts", "agent-accounts/claude", "agent-accounts/claude/.login-1"}},
      {"an agent release unpacked",
       [](const fs::path& data) -> std::optional<std::string> {
         // Placed beside `data`, not in it, so the data folder receives only what the unpacking
         // makes.
         const fs::path archive = data.parent_path() / "release.zip";
         if (!write_release_zip(archive)) return "could not write the archive";
         // "bin" has its own entry in the archive, but "lib" and "lib/sub" are only implied by the
         // file's path, so both ways of making a folder are covered.
         auto unpacked = harness::install::extract_zip(archive, data);
         if (!unpacked) return "extract_zip failed";
         return std::nullopt;
       },
       {"bin", "lib", "lib/sub"}},
  };
}

// Umask 000 takes no permission bits away: a folder made with mode 0777 stays 0777, where a umask
// of 077 would turn it into 0700 and hide the mistake. Only an explicit owner-only mode passes.
TEST(PrivateFolders, EveryFolderMadeUnderTheDataFolderIsOwnerOnlyUnderUmask000) {
  for (const Creator& creator : creators()) {
    SCOPED_TRACE(creator.name);
    // A new folder for each creator, so that one cannot pass on folders another has made.
    harness::testing::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    // Sets the data folder's own mode whatever umask the test was started with; the checks cover
    // only what is made below it.
    fs::permissions(data, fs::perms::owner_all);
    std::optional<std::string> failed;
    {
      // The umask belongs to the whole process, so it is opened for this block alone, around the
      // creator's call.
      const util::testing::UmaskFor open(0);
      failed = creator.make(data);
    }
    // A creator that fails ends the whole test, leaving the later ones untried; a wrong mode below
    // is recorded and the loop goes on.
    ASSERT_FALSE(failed) << *failed;
    for (const std::string& folder : creator.folders) {
      EXPECT_EQ(mode_of(data / folder), "0700") << folder;
    }
  }
}

}  // namespace
}  // namespace rovedizi::engine
