// Target resolution's refusals, the known-checkout check and the save handler's guards and
// locks, on a service over a real registry, real folders and a real repository with a worktree.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "engine/checkouts/repos/repo_error.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/checkouts/workspace/handlers.h"
#include "engine/checkouts/workspace/known_checkout.h"
#include "engine/checkouts/workspace/paths.h"
#include "engine/checkouts/workspace/reads.h"
#include "engine/checkouts/workspace/search_handlers.h"
#include "engine/checkouts/workspace/targets.h"
#include "engine/checkouts/workspace/testing/files.h"
#include "registry/chats.h"
#include "store/testing/temp_store.h"
#include "util/blocking.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::workspace {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::slurp;
using testing::write;

// A device "here" with a git repository, a worktree of it, a plain folder, a data folder and a
// home, all below one temporary folder. Tests add chats and spaces to the registry, then drive the
// handlers by running io_ on the test's own thread.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    // Tests compare resolved roots with these paths for equality, so a temporary folder reached
    // through a symlink has to be made canonical first.
    root_ = fs::canonical(dir_.path());
    repo_ = root_ / "repo";
    repos::testing::init_repo(repo_);
    // The commit comes before the worktree, because the new branch needs a commit to start from.
    repos::testing::commit(repo_, "first", "README.md");
    worktree_ = root_ / "wt";
    repos::testing::git(repo_, {"worktree", "add", "-q", "-b", "side", worktree_.string()});
    plain_ = root_ / "plain";
    fs::create_directories(plain_);
    write(root_ / "file.txt", "x");
    fs::create_directories(root_ / "data" / "scratch");
    // A regular file stands where a scratch folder of this name would go, so making that folder
    // fails whatever permissions the test runs with.
    write(root_ / "data" / "scratch" / "blocked", "x");
    fs::create_directories(root_ / "home");

    registry_ = std::make_shared<registry::SharedRegistry>();
    registry_->replica = registry::Registry("here");
    space("space", "here", repo_);
    space("plain-space", "here", plain_);
    // This path is never created, so the space is known but its folder is missing.
    space("vanished", "here", root_ / "vanished");
    // The folder exists on this device, so a refusal of this space can come only from its device
    // id.
    space("foreign", "there", plain_);
    chat("chat", "here", "space", worktree_.string());
    // The chat without a space that the saves use; its folder is plain_, whose id save() fills in
    // as the expected one.
    chat("loose", "here", std::nullopt, plain_.string());
    service_ = make_service(root_ / "home");
  }
  // Shuts down whichever services the test made; other_service_ is null in tests that need only
  // one. The loop has to run for this, as shutdown() is a coroutine on io_.
  void TearDown() override {
    for (auto& service : {service_, other_service_})
      if (service) util::testing::run_until_done(io_, service->shutdown());
  }

  // Without `home` the configuration carries no home folder, which the test of a homeless device
  // relies on. `fallback` is the folder used for a space that belongs to another device.
  WorkspaceFileServicePtr make_service(std::optional<fs::path> home,
                                       std::optional<fs::path> fallback = std::nullopt) {
    WorkspaceServiceConfig config;
    config.device_id = "here";
    config.data_dir = root_ / "data";
    if (home) config.home = home->string();
    config.fallback_root = fallback;
    config.registry = registry_;
    return WorkspaceFileService::create(io_.get_executor(), config);
  }

  void space(std::string id, std::string device, const fs::path& path) {
    registry::Space s;
    s.id = std::move(id);
    s.device_id = std::move(device);
    s.path = path.string();
    std::lock_guard lock(registry_->mutex);
    registry::write_field(registry_->replica, "spaces", s.id, registry::OpKind::Upsert,
                          registry::space_row_fields(s));
  }
  // Writes the row as an upsert, so a second call with a known id replaces the chat. The test of a
  // changed workspace uses this to point "loose" at another folder while a save waits.
  void chat(std::string id, std::string device, std::optional<std::string> space_id,
            std::optional<std::string> cwd) {
    registry::Chat c;
    c.id = std::move(id);
    c.device_id = std::move(device);
    c.space_id = std::move(space_id);
    c.cwd = std::move(cwd);
    std::lock_guard lock(registry_->mutex);
    registry::write_field(registry_->replica, "chats", c.id, registry::OpKind::Upsert,
                          registry::chat_row_fields(c));
  }

  Handled<ResolvedWorkspace> resolve(const WorkspaceFileServicePtr& service,
                                     rpc_types::WorkspaceTarget target) {
    return util::testing::run_until_complete(io_, resolve_target(service, std::move(target)));
  }
  static rpc_types::WorkspaceTarget chat_target(std::string id) {
    rpc_types::WorkspaceTarget target;
    target.chatId = std::move(id);
    return target;
  }
  static rpc_types::WorkspaceTarget space_target(std::string id) {
    rpc_types::WorkspaceTarget target;
    target.spaceId = std::move(id);
    return target;
  }

  // Runs the loop until `done` holds, at most 30 s.
  bool run_until(const std::function<bool()>& done) {
    // The deadline makes a condition that never comes true fail its test instead of hanging it;
    // callers therefore check the returned value.
    const auto until = std::chrono::steady_clock::now() + 30s;
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < until) {
      // Short slices let `done` be asked again even when no handler is ready, as when the only
      // progress is being made on the pool.
      io_.run_one_for(10ms);
      // A loop that runs out of work stops, and a stopped loop returns at once without running
      // anything posted later, so it has to be restarted each time.
      if (io_.stopped()) io_.restart();
    }
    return done();
  }

  // Builds a request that passes the identity check as long as "loose" still points at plain_.
  // Tests then change single fields, such as the encoding or the line ending.
  rpc_types::WriteWorkspaceFileRequest save(std::string path, std::string text, std::string hash) {
    rpc_types::WriteWorkspaceFileRequest request;
    *request.target = chat_target("loose");
    request.expectedCheckoutId = plain_folder_id("here", plain_);
    request.path = std::move(path);
    request.text = std::move(text);
    request.expectedContentHash = std::move(hash);
    return request;
  }

  // Starts a save; `out` holds its outcome once it ends.
  void start(rpc_types::WriteWorkspaceFileRequest request,
             std::shared_ptr<std::optional<Handled<rpc_types::WriteWorkspaceFileResult>>> out) {
    asio::co_spawn(io_,
                   write_workspace_file(service_, std::move(request),
                                        std::make_shared<std::atomic<bool>>(false)),
                   [out](std::exception_ptr, Handled<rpc_types::WriteWorkspaceFileResult> r) {
                     *out = std::move(r);
                   });
  }
  using Outcome = std::shared_ptr<std::optional<Handled<rpc_types::WriteWorkspaceFileResult>>>;
  static Outcome outcome() { return std::make_shared<Outcome::element_type>(); }
  // Opens one layer per line: the optional says whether the save has ended, the expected whether
  // it failed, and the variant whether it wrote or met a conflict. "pending" lets a test assert
  // that a save is still waiting.
  static std::string status(const Outcome& out) {
    if (!*out) return "pending";
    if (!**out) return "error: " + to_string((**out).error());
    if (std::holds_alternative<rpc_types::WriteWritten>(***out)) return "written";
    return std::string("conflict ") +
           std::string(rpc_types::word_of(std::get<rpc_types::WriteConflict>(***out).reason));
  }

  // Declared first so that it is destroyed last, after the registry, the loop and the services
  // that work below it.
  store::testing::TempDir dir_;
  fs::path root_, repo_, worktree_, plain_;
  std::shared_ptr<registry::SharedRegistry> registry_;
  asio::io_context io_;
  // Declared after io_, so the services are destroyed before the loop whose executor they were
  // given.
  WorkspaceFileServicePtr service_, other_service_;
};

// Gives every refusal its own chat or space and checks three things for each: the kind, the fixed
// refusal if there is one, and the text.
TEST_F(Handlers, TargetRefusalsHaveTheirKindsAndTexts) {
  using K = HandlerErrorKind;
  using R = HandlerRefusal;
  chat("relative", "here", std::nullopt, "relative/folder");
  chat("on-file", "here", std::nullopt, (root_ / "file.txt").string());
  chat("missing", "here", std::nullopt, (root_ / "missing").string());
  chat("no-cwd", "here", "space", std::nullopt);
  chat("space-gone", "here", "gone", worktree_.string());
  chat("foreign-space", "here", "foreign", plain_.string());
  // Its folder lies inside the repository but is not the top of a checkout, so a chat with a space
  // is refused there.
  chat("subfolder", "here", "space", (repo_ / "sub").string());
  chat("blocked", "here", std::nullopt, "~/.rovedizi/scratch/blocked");
  // The folder has to exist before the cases run; otherwise the "subfolder" chat would be refused
  // for a missing folder and not for the reason under test.
  fs::create_directories(repo_ / "sub");
  struct Case {
    rpc_types::WorkspaceTarget target;
    HandlerErrorKind kind;
    std::string message;                    // a prefix for texts that carry a system error
    std::optional<HandlerRefusal> refusal;  // the fixed refusal, when it is one
  } cases[] = {
      {space_target("gone"), K::NotFound, "space not found", R::SpaceNotFound},
      {space_target("foreign"), K::Forbidden, "space belongs to another device", R::SpaceElsewhere},
      {space_target("vanished"), K::InvalidRequest, "checkoutPath is not a workspace checkout",
       R::NotACheckout},
      {chat_target("gone"), K::NotFound, "chat not found", R::ChatNotFound},
      {chat_target("relative"), K::InvalidRequest, "chat folder must be absolute",
       R::ChatFolderNotAbsolute},
      {chat_target("on-file"), K::InvalidRequest, "chat folder is not a directory",
       R::ChatFolderNotDirectory},
      {chat_target("missing"), K::Internal, "chat folder is unavailable: ", std::nullopt},
      {chat_target("no-cwd"), K::NotFound, "chat has no workspace folder", R::ChatWithoutFolder},
      {chat_target("space-gone"), K::NotFound, "chat workspace space not found",
       R::ChatSpaceNotFound},
      {chat_target("foreign-space"), K::Forbidden, "chat space belongs to another device",
       R::ChatSpaceElsewhere},
      {chat_target("subfolder"), K::Forbidden, "chat folder is not a workspace checkout",
       R::ChatFolderNotCheckout},
      {chat_target("blocked"), K::NotFound,
       "could not create the chat's folder ~/.rovedizi/scratch/blocked: ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(service_, c.target);
    ASSERT_FALSE(resolved) << c.message;
    EXPECT_EQ(resolved.error().kind, c.kind) << c.message;
    EXPECT_EQ(resolved.error().refusal, c.refusal) << c.message;
    // Compares only the beginning, because some texts end in a system error whose wording differs
    // between platforms. For the fixed refusals the whole text is given.
    EXPECT_TRUE(to_string(resolved.error()).starts_with(c.message)) << to_string(resolved.error());
  }
  // The folder that could not be made is the repository module's own refusal, held whole.
  auto blocked = resolve(service_, chat_target("blocked"));
  ASSERT_FALSE(blocked);
  ASSERT_TRUE(blocked.error().cause);
  // get_if gives null when the cause has another type, so the assertion below it also proves which
  // module's error was kept.
  const auto* repo_error = blocked.error().cause->get_if<repos::RepoError>();
  ASSERT_NE(repo_error, nullptr);
  EXPECT_EQ(repo_error->kind, repos::RepoError::Kind::ChatFolderNotMade);
  // A chat folder that is gone keeps the system's reason.
  auto missing = resolve(service_, chat_target("missing"));
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().cause);
  const auto* unavailable = missing.error().cause->get_if<ChatFolderUnavailable>();
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->error, std::errc::no_such_file_or_directory);

  // Without a home folder, a chat in "~" has nowhere to go.
  chat("home", "here", std::nullopt, std::nullopt);
  // Stored in the fixture's second slot so that TearDown shuts this service down as well.
  other_service_ = make_service(std::nullopt);
  auto homeless = resolve(other_service_, chat_target("home"));
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().kind, K::NotFound);
  EXPECT_EQ(homeless.error().refusal, HandlerRefusal::HomeUnavailable);
  EXPECT_EQ(to_string(homeless.error()), "User home directory unavailable on this device");
  // A fixed refusal carries its case and no cause; a cause is present only where another module's
  // error was wrapped.
  EXPECT_FALSE(homeless.error().cause);
  // A scratch chat's folder lies in the data folder: no home folder is needed for it.
  chat("homeless-scratch", "here", std::nullopt, "~/.rovedizi/scratch/s2");
  auto scratch = resolve(other_service_, chat_target("homeless-scratch"));
  ASSERT_TRUE(scratch) << to_string(scratch.error());
  // "~/.rovedizi/scratch/s2" maps to "scratch/s2" below the data folder, which is why the missing
  // home does not matter here.
  EXPECT_EQ(scratch->root, root_ / "data" / "scratch" / "s2");
  EXPECT_TRUE(fs::is_directory(scratch->root));
}

// The fixed refusals' one writer: each case's kind (which decides the wire error) and text.
TEST(HandlerRefusals, EachCaseHasItsKindAndFixedText) {
  using K = HandlerErrorKind;
  using R = HandlerRefusal;
  // The texts are compared whole, so a changed wording fails here. The limit in the size refusal
  // is written out as 1048576, which is 1024 times 1024.
  const struct {
    R refusal;
    K kind;
    std::string text;
  } cases[] = {
      {R::TargetNotOne, K::InvalidRequest,
       "workspace target needs exactly one of chatId or spaceId"},
      {R::CheckoutPathOnChat, K::InvalidRequest, "checkoutPath applies only to a space target"},
      {R::SpaceNotFound, K::NotFound, "space not found"},
      {R::SpaceElsewhere, K::Forbidden, "space belongs to another device"},
      {R::NotACheckout, K::InvalidRequest, "checkoutPath is not a workspace checkout"},
      {R::ChatNotFound, K::NotFound, "chat not found"},
      {R::ChatElsewhere, K::Forbidden, "chat belongs to another device"},
      {R::ChatWithoutFolder, K::NotFound, "chat has no workspace folder"},
      {R::ChatSpaceNotFound, K::NotFound, "chat workspace space not found"},
      {R::ChatSpaceElsewhere, K::Forbidden, "chat space belongs to another device"},
      {R::ChatFolderNotCheckout, K::Forbidden, "chat folder is not a workspace checkout"},
      {R::HomeUnavailable, K::NotFound, "User home directory unavailable on this device"},
      {R::ChatFolderNotAbsolute, K::InvalidRequest, "chat folder must be absolute"},
      {R::ChatFolderNotDirectory, K::InvalidRequest, "chat folder is not a directory"},
      {R::WriteHasNul, K::InvalidRequest, "write text must not contain NUL bytes"},
      {R::WriteHasCarriageReturn, K::InvalidRequest,
       "write text must use normalized LF line endings"},
      {R::NoExpectedHash, K::InvalidRequest, "expectedContentHash must not be empty"},
      {R::WriteTooLarge, K::Refused, "write exceeds the 1048576-byte editable limit"},
      {R::ChangedSinceOpened, K::Forbidden,
       "Workspace changed since this file was opened. Switch back to save your edits."},
      {R::ChangedWhileWaiting, K::Forbidden, "Workspace changed while waiting to save"},
      {R::ShuttingDown, K::Internal, "workspace file service is shutting down"},
  };
  for (const auto& c : cases) {
    const auto error = HandlerError::of(c.refusal);
    EXPECT_EQ(error.kind, c.kind) << c.text;
    EXPECT_EQ(to_string(error), c.text);
    // The case itself stays in the error, so code can test for a refusal without comparing its
    // text.
    EXPECT_EQ(error.refusal, std::optional<R>(c.refusal));
    EXPECT_FALSE(error.cause) << c.text;
  }
}

// A path error reaches the caller held whole, answered by its kind; a worker's exception keeps
// its own text after the stage's.
TEST(HandlerErrors, PathErrorsAndWorkerFailuresAreHeldWhole) {
  using K = HandlerErrorKind;
  using P = WorkspacePathError::Case;
  // Covers the five kinds of path error through their cases. A system error such as EIO and a
  // cancelled read both end as Internal, while symlinks, oversized files and other entries that
  // are not plain files are Refused.
  const struct {
    WorkspacePathError error;
    K kind;
  } paths[] = {
      {WorkspacePathError::of(P::GitPath), K::InvalidRequest},
      {WorkspacePathError::of(P::BadCursor), K::InvalidRequest},
      {WorkspacePathError::of(P::ImageTargetChanged), K::Forbidden},
      {WorkspacePathError::of(P::FileNotFound), K::NotFound},
      {WorkspacePathError::of(P::ParentNotDirectory), K::Refused},
      {WorkspacePathError::of(P::Symlink), K::Refused},
      {WorkspacePathError::of(P::TraversesSymlink), K::Refused},
      {WorkspacePathError::of(P::NotRegularFile), K::Refused},
      {WorkspacePathError::of(P::TooLarge), K::Refused},
      {WorkspacePathError::os(std::error_code(EIO, std::generic_category())), K::Internal},
      {WorkspacePathError::of(P::ReadCancelled), K::Internal},
  };
  for (const auto& c : paths) {
    const auto error = from_path_error(c.error);
    EXPECT_EQ(error.kind, c.kind) << to_string(c.error);
    // A wrapped path error is no fixed refusal, so this field stays empty and the cause holds the
    // error instead.
    EXPECT_FALSE(error.refusal);
    ASSERT_TRUE(error.cause);
    ASSERT_NE(error.cause->get_if<WorkspacePathError>(), nullptr);
    // Equality with the original, not just an equal text, shows that nothing was lost on the way.
    EXPECT_EQ(*error.cause->get_if<WorkspacePathError>(), c.error);
    EXPECT_EQ(to_string(error), to_string(c.error));
  }

  using S = WorkerFailure::Stage;
  // Each stage puts its own words in front of the exception's text, except ImageRead, whose text
  // is the exception's alone.
  const struct {
    S stage;
    std::string text;
  } workers[] = {
      {S::DirectoryListing, "directory worker failed: boom"},
      {S::FileRead, "file read worker failed: boom"},
      {S::ImageRead, "boom"},
      {S::FileWrite, "file write worker failed: boom"},
      {S::Move, "move worker failed: boom"},
      {S::Delete, "delete worker failed: boom"},
      {S::Search, "search worker failed: boom"},
      {S::WatchBudget, "watch budget worker failed: boom"},
  };
  for (const auto& c : workers) {
    const auto error = HandlerError::failed(c.stage, std::runtime_error("boom"));
    EXPECT_EQ(error.kind, K::Internal) << c.text;
    ASSERT_TRUE(error.cause);
    const auto* failure = error.cause->get_if<WorkerFailure>();
    ASSERT_NE(failure, nullptr) << c.text;
    EXPECT_EQ(failure->stage, c.stage);
    // The exception's text is kept apart from the stage's words, which are added only when the
    // error is turned into a string.
    EXPECT_EQ(failure->what, "boom");
    EXPECT_EQ(to_string(error), c.text);
  }
}

// The counterpart of the refusals: each kind of target that should resolve, with the root it gives
// and, where it matters, the form of its checkout id.
TEST_F(Handlers, TargetsResolveToCheckoutsPlainFoldersScratchAndHome) {
  chat("home", "here", std::nullopt, std::nullopt);
  chat("scratch", "here", std::nullopt, "~/.rovedizi/scratch/s1");
  // Has no space, although its folder is the repository.
  chat("git-but-loose", "here", std::nullopt, repo_.string());

  auto home = resolve(service_, chat_target("home"));
  ASSERT_TRUE(home) << to_string(home.error());
  EXPECT_EQ(home->root, root_ / "home");

  // The scratch folder is made on the first request; the second finds it, same identity.
  auto scratch = resolve(service_, chat_target("scratch"));
  ASSERT_TRUE(scratch) << to_string(scratch.error());
  EXPECT_EQ(scratch->root, root_ / "data" / "scratch" / "s1");
  EXPECT_TRUE(fs::is_directory(scratch->root));
  EXPECT_EQ(scratch->checkout_id, plain_folder_id("here", scratch->root));
  EXPECT_EQ(resolve(service_, chat_target("scratch"))->checkout_id, scratch->checkout_id);

  // A projectless chat is a plain folder even in a repository.
  auto loose_repo = resolve(service_, chat_target("git-but-loose"));
  ASSERT_TRUE(loose_repo);
  EXPECT_TRUE(loose_repo->checkout_id.starts_with("folder-"));

  // A space on a plain folder; another device's space through the fallback folder.
  auto plain = resolve(service_, space_target("plain-space"));
  ASSERT_TRUE(plain);
  // The id of a plain folder is "folder-" and 64 more characters, 7 + 64 = 71; the id of a
  // repository checkout below has 64 and no prefix.
  EXPECT_EQ(plain->checkout_id.size(), 71u);
  EXPECT_EQ(plain->root, plain_);
  // This service has plain_ as its fallback, so the space of device "there", refused by service_,
  // resolves here, and to the same id as the local space on that folder.
  other_service_ = make_service(root_ / "home", plain_);
  auto fallback = resolve(other_service_, space_target("foreign"));
  ASSERT_TRUE(fallback) << to_string(fallback.error());
  EXPECT_EQ(fallback->checkout_id, plain->checkout_id);

  // The space's checkout and the chat in its worktree.
  auto repo = resolve(service_, space_target("space"));
  auto chat_in_worktree = resolve(service_, chat_target("chat"));
  ASSERT_TRUE(repo && chat_in_worktree);
  EXPECT_EQ(repo->root, repo_);
  EXPECT_EQ(chat_in_worktree->root, worktree_);
  // A repository and its worktree share a history but are separate checkouts, so they must not
  // share an id, and with it a lock.
  EXPECT_NE(repo->checkout_id, chat_in_worktree->checkout_id);
  EXPECT_EQ(repo->checkout_id.size(), 64u);

  // The device id enters the identity: the same path on two devices gives two ids.
  EXPECT_NE(plain_folder_id("here", plain_), plain_folder_id("there", plain_));
}

// Walks through the refusals in the order in which the handler makes them, then checks the exact
// bytes of the saves it accepts.
TEST_F(Handlers, SaveGuardsWriteTheAskedEncodingAndLineEndings) {
  write(plain_ / "f.txt", "old\n");
  const std::string hash = content_hash("old\n");
  // Runs one save to its end and gives its outcome as text. A timeout shows as "pending" in the
  // comparison, beside the failed expectation.
  auto run = [&](rpc_types::WriteWorkspaceFileRequest request) {
    auto out = outcome();
    start(std::move(request), out);
    EXPECT_TRUE(run_until([&] { return out->has_value(); }));
    return status(out);
  };
  // The length is passed explicitly, because a string built from the literal alone would end at
  // the NUL and contain just "a".
  EXPECT_EQ(run(save("f.txt", std::string("a\0b", 3), hash)),
            "error: write text must not contain NUL bytes");
  EXPECT_EQ(run(save("f.txt", "a", "")), "error: expectedContentHash must not be empty");
  // The text's checks come before the target is read; the target's before anything else.
  auto unknown = save("f.txt", "a", "");
  *unknown.target = chat_target("nobody");
  // The chat does not exist either, yet the missing hash is what is reported, so the text and hash
  // checks ran before the target was resolved.
  EXPECT_EQ(run(unknown), "error: expectedContentHash must not be empty");
  unknown.expectedContentHash = hash;
  // With the hash in place, the same request now gets as far as the target and fails there.
  EXPECT_EQ(run(unknown), "error: chat not found");
  // The limit counts the bytes as written: a byte-order mark can take a text over it.
  auto over = save("f.txt", std::string(1048574, 'a'), hash);
  over.encoding = rpc_types::SaveEncoding::utf8Bom;
  EXPECT_EQ(run(over), "error: write exceeds the 1048576-byte editable limit");
  // None of the refused saves above touched the file.
  EXPECT_EQ(slurp(plain_ / "f.txt"), "old\n");

  auto bom = save("f.txt", "one\ntwo\n", hash);
  bom.encoding = rpc_types::SaveEncoding::utf8Bom;
  bom.lineEnding = rpc_types::SaveLineEnding::crlf;
  EXPECT_EQ(run(bom), "written");
  // Eight characters of text become 13 bytes: three for the mark, eight for the text and one more
  // for each of the two line feeds.
  EXPECT_EQ(slurp(plain_ / "f.txt"), "\xEF\xBB\xBFone\r\ntwo\r\n");
  std::atomic<bool> no_cancel{false};
  // Reading the file back has to undo both changes: the text returns with bare line feeds and
  // without the mark, while the encoding and the line ending are reported beside it.
  auto reread = read_requested_text("", plain_, "f.txt", false, no_cancel);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->encoding, rpc_types::TextEncoding::utf8Bom);
  EXPECT_EQ(*reread->lineEnding, rpc_types::LineEnding::crlf);
  EXPECT_EQ(*reread->text, "one\ntwo\n");
  // Exactly the limit is accepted: here 524,288 line feeds written as CR LF.
  auto full = save("f.txt", std::string(524288, '\n'), content_hash("\xEF\xBB\xBFone\r\ntwo\r\n"));
  full.lineEnding = rpc_types::SaveLineEnding::crlf;
  EXPECT_EQ(run(full), "written");
  // 524,288 times two bytes is 1,048,576, the limit itself, which the handler accepts because it
  // refuses only what is larger.
  EXPECT_EQ(fs::file_size(plain_ / "f.txt"), 1048576u);
}

// The test takes the locks itself, in place of a running save or move, so that the order of events
// does not depend on timing.
TEST_F(Handlers, SavesOfOneFileSerializeOfTwoFilesOverlapAndWaitForAMove) {
  write(plain_ / "a.txt", "a\n");
  write(plain_ / "b.txt", "b\n");
  const std::string id = plain_folder_id("here", plain_);

  // While a save of a.txt holds its file lock, a second save of a.txt waits; one of b.txt
  // goes through.
  auto a_lock = service_->save_lock(id, "a.txt");
  auto held = a_lock->try_lock();
  ASSERT_TRUE(held);
  auto a = outcome(), b = outcome();
  start(save("a.txt", "a2\n", content_hash("a\n")), a);
  start(save("b.txt", "b2\n", content_hash("b\n")), b);
  // Waits for b.txt alone: that it ends while a.txt's lock is still held is the proof that saves
  // of different files overlap.
  ASSERT_TRUE(run_until([&] { return b->has_value(); }));
  EXPECT_EQ(status(b), "written");
  // Waits until the save is queued at the lock. The second condition ends the wait early if the
  // save went past the lock, so that the next assertion fails at once and not after 30 s.
  ASSERT_TRUE(run_until([&] { return a_lock->has_waiters() || a->has_value(); }));
  EXPECT_EQ(status(a), "pending");
  EXPECT_EQ(slurp(plain_ / "a.txt"), "a\n");
  // Dropping the guard lets the queued save go on. The file still has its first content, so the
  // save's expected hash matches and it writes.
  held.reset();
  ASSERT_TRUE(run_until([&] { return a->has_value(); }));
  EXPECT_EQ(status(a), "written");

  // Two saves over the same read: whichever takes the file lock second runs after the other
  // and finds the file changed.
  auto first = outcome(), second = outcome();
  start(save("a.txt", "first\n", content_hash("a2\n")), first);
  start(save("a.txt", "second\n", content_hash("a2\n")), second);
  ASSERT_TRUE(run_until([&] { return first->has_value() && second->has_value(); }));
  // Which save gets the lock first is not fixed, so the checks below accept either winner but
  // demand exactly one "written" and one "conflict changed".
  const bool first_won = status(first) == "written";
  EXPECT_EQ(status(first_won ? second : first), "conflict changed");
  EXPECT_EQ(status(first_won ? first : second), "written");
  // The file holds the winner's text, so the loser did not overwrite it.
  EXPECT_EQ(slurp(plain_ / "a.txt"), first_won ? "first\n" : "second\n");

  // A move holds the checkout exclusively: a save waits for it to end.
  auto moving =
      util::testing::run_until_complete(io_, AsyncRwLock::lock(service_->checkout_lock(id)));
  auto waiting = outcome();
  start(save("b.txt", "b3\n", content_hash("b2\n")), waiting);
  ASSERT_TRUE(run_until(
      [&] { return service_->checkout_lock(id)->has_waiters() || waiting->has_value(); }));
  EXPECT_EQ(status(waiting), "pending");
  // Opens the checkout's lock, after which the waiting save gets its shared hold and finishes.
  moving.release();
  ASSERT_TRUE(run_until([&] { return waiting->has_value(); }));
  EXPECT_EQ(status(waiting), "written");
  // Saves must leave no helper files behind in the folder, whether they were written or ended in a
  // conflict.
  for (const auto& entry : fs::directory_iterator(plain_))
    EXPECT_FALSE(is_save_sibling(entry.path().filename().string())) << entry.path();
}

TEST_F(Handlers, EverySpellingOfOneFileWaitsForTheSameSaveLock) {
  fs::create_directories(plain_ / "sub");
  write(plain_ / "sub" / "a.txt", "a\n");
  write(plain_ / "b.txt", "b\n");
  const std::string id = plain_folder_id("here", plain_);
  // Kept in a variable so that the mutex stays alive during the comparisons below, which compare
  // addresses.
  auto lock = service_->save_lock(id, "sub/a.txt");
  for (const std::string spelling : {"sub//a.txt", "sub/a.txt/", "sub///a.txt//"})
    EXPECT_EQ(service_->save_lock(id, spelling).get(), lock.get()) << spelling;
  // A different file, or the same path in a different checkout, must have a lock of its own;
  // otherwise unrelated saves would wait for each other.
  EXPECT_NE(service_->save_lock(id, "sub/b.txt").get(), lock.get());
  EXPECT_NE(service_->save_lock("other", "sub/a.txt").get(), lock.get());

  // A save spelled with a doubled slash waits while a save of the file holds its lock; a save
  // of another file started after it goes through meanwhile.
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  auto doubled = outcome(), other = outcome();
  start(save("sub//a.txt", "a2\n", content_hash("a\n")), doubled);
  start(save("b.txt", "b2\n", content_hash("b\n")), other);
  // b.txt was started second and still ends first, so the doubled slash has not blocked the whole
  // checkout.
  ASSERT_TRUE(run_until([&] { return other->has_value(); }));
  EXPECT_EQ(status(other), "written");
  ASSERT_TRUE(run_until([&] { return lock->has_waiters() || doubled->has_value(); }));
  EXPECT_EQ(status(doubled), "pending");
  EXPECT_EQ(slurp(plain_ / "sub" / "a.txt"), "a\n");
  held.reset();
  ASSERT_TRUE(run_until([&] { return doubled->has_value(); }));
  EXPECT_EQ(status(doubled), "written");
  EXPECT_EQ(slurp(plain_ / "sub" / "a.txt"), "a2\n");
}

// Shows why a save resolves its target twice: the chat moves to another folder between the first
// resolution and the moment the lock is free.
TEST_F(Handlers, ASaveWhoseWorkspaceChangedWhileItWaitedIsRefused) {
  write(plain_ / "f.txt", "old\n");
  fs::create_directories(root_ / "elsewhere");
  // Same name and same content as in plain_, so the expected hash fits in both folders and cannot
  // be what stops the save.
  write(root_ / "elsewhere" / "f.txt", "old\n");
  const std::string id = plain_folder_id("here", plain_);
  auto moving =
      util::testing::run_until_complete(io_, AsyncRwLock::lock(service_->checkout_lock(id)));
  auto out = outcome();
  start(save("f.txt", "new\n", content_hash("old\n")), out);
  // A waiter at the lock means that the first resolution is done. Moving the chat any earlier
  // would test the expected id instead of the second resolution.
  ASSERT_TRUE(
      run_until([&] { return service_->checkout_lock(id)->has_waiters() || out->has_value(); }));
  ASSERT_EQ(status(out), "pending");
  // Replaces the row of "loose", so the second resolution answers a different root and id.
  chat("loose", "here", std::nullopt, (root_ / "elsewhere").string());
  moving.release();
  ASSERT_TRUE(run_until([&] { return out->has_value(); }));
  EXPECT_EQ(status(out), "error: Workspace changed while waiting to save");
  EXPECT_EQ((**out).error().kind, HandlerErrorKind::Forbidden);
  // The file must be unchanged in the old folder and in the new one.
  EXPECT_EQ(slurp(plain_ / "f.txt"), "old\n");
  EXPECT_EQ(slurp(root_ / "elsewhere" / "f.txt"), "old\n");
}

// Moves and deletes lock the checkout, resolve the target again and refuse a changed workspace
// as a rejected outcome; a delete refuses a missing expected checkout id before it resolves
// again, a move only after, so a worktree removed during the wait answers differently.
TEST_F(Handlers, MutationGuardsRefuseAChangedWorkspaceInTheirOrder) {
  write(plain_ / "f.txt", "x");
  const std::string loose_id = plain_folder_id("here", plain_);
  // Tells the two ways of failing apart: "error: " is a HandlerError, whereas a rejected mutation
  // is a successful answer that carries a reason and a message.
  auto describe = [](const Handled<rpc_types::WorkspaceMutationResult>& answer) -> std::string {
    if (!answer) return "error: " + to_string(answer.error());
    if (const auto* rejected = std::get_if<rpc_types::MutationRejected>(&*answer))
      return std::string(rpc_types::word_of(rejected->reason)) + ": " + rejected->message;
    return "applied";
  };
  auto remove = [](std::string chat, std::string expected_id) {
    rpc_types::DeleteWorkspaceEntryRequest request;
    *request.target = chat_target(std::move(chat));
    request.operationId = "op";
    request.path = "f.txt";
    request.expectedCheckoutId = std::move(expected_id);
    return request;
  };
  auto move = [](std::string chat, std::string expected_id) {
    rpc_types::MoveWorkspaceEntryRequest request;
    *request.target = chat_target(std::move(chat));
    request.operationId = "op";
    request.sourcePath = "f.txt";
    request.destinationPath = "g.txt";
    request.expectedCheckoutId = std::move(expected_id);
    return request;
  };
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  struct Case {
    std::string what;
    // A function and not a ready awaitable, so each call is created when its turn comes in the
    // loop below.
    std::function<asio::awaitable<Handled<rpc_types::WorkspaceMutationResult>>()> run;
    std::string expected;
  } cases[] = {
      {"delete without id",
       [&] { return delete_workspace_entry(service_, remove("loose", ""), flag()); },
       "workspaceChanged: Workspace changed; refresh before deleting"},
      {"delete of an unknown chat without id",
       [&] { return delete_workspace_entry(service_, remove("nobody", ""), flag()); },
       "error: chat not found"},
      {"delete with another id",
       [&] { return delete_workspace_entry(service_, remove("loose", "other"), flag()); },
       "workspaceChanged: Workspace changed; refresh before deleting"},
      {"move without id", [&] { return move_workspace_entry(service_, move("loose", ""), flag()); },
       "workspaceChanged: Workspace changed; refresh before moving"},
      {"move with another id",
       [&] { return move_workspace_entry(service_, move("loose", "other"), flag()); },
       "workspaceChanged: Workspace changed; refresh before moving"},
  };
  for (auto& c : cases)
    EXPECT_EQ(describe(util::testing::run_until_complete(io_, c.run())), c.expected) << c.what;
  // All five calls were turned down, so the file is still in place.
  EXPECT_TRUE(fs::exists(plain_ / "f.txt"));

  // The worktree goes while both wait for the checkout's lock.
  write(worktree_ / "f.txt", "x");
  auto resolved = resolve(service_, chat_target("chat"));
  ASSERT_TRUE(resolved);
  auto lock = service_->checkout_lock(resolved->checkout_id);
  // Held exclusively, so both calls must queue after their first resolution.
  auto holding = util::testing::run_until_complete(io_, AsyncRwLock::lock(lock));
  using Answer = std::optional<Handled<rpc_types::WorkspaceMutationResult>>;
  auto deleted = std::make_shared<Answer>();
  auto moved = std::make_shared<Answer>();
  asio::co_spawn(io_, delete_workspace_entry(service_, remove("chat", ""), flag()),
                 [deleted](std::exception_ptr, Handled<rpc_types::WorkspaceMutationResult> r) {
                   *deleted = std::move(r);
                 });
  asio::co_spawn(io_, move_workspace_entry(service_, move("chat", ""), flag()),
                 [moved](std::exception_ptr, Handled<rpc_types::WorkspaceMutationResult> r) {
                   *moved = std::move(r);
                 });
  // Both have resolved the chat's folder once and wait for the lock.
  ASSERT_TRUE(run_until([&] { return lock->waiting() == 2 || deleted->has_value(); }));
  ASSERT_FALSE(deleted->has_value());
  fs::remove_all(worktree_);
  holding.release();
  ASSERT_TRUE(run_until([&] { return deleted->has_value() && moved->has_value(); }));
  // Neither call carries an id. The delete is refused for that as soon as it has the lock and does
  // not notice the missing folder; the move resolves again first and reports what it finds.
  EXPECT_EQ(describe(**deleted), "workspaceChanged: Workspace changed; refresh before deleting");
  EXPECT_EQ(describe(**moved), "error: chat folder is not a workspace checkout");
}

// A warm-up whose folder cannot be indexed is the engine's failure, not a refusal of the call.
TEST_F(Handlers, AWarmUpThatCannotIndexItsFolderFailsAsInternal) {
  // The root is an absolute, existing folder, so the target resolves and the failure comes from
  // indexing.
  chat("at-root", "here", std::nullopt, "/");
  rpc_types::WarmWorkspaceSearchRequest request;
  *request.target = chat_target("at-root");
  auto warmed = util::testing::run_until_complete(
      io_, warm_workspace_search(service_, request, std::make_shared<std::atomic<bool>>(false)));
  ASSERT_FALSE(warmed);
  EXPECT_EQ(to_string(warmed.error()),
            "workspace search is unavailable: cannot index the file-system root");
  EXPECT_EQ(warmed.error().kind, HandlerErrorKind::Internal);
}

// A handler's pool work that the test holds until it releases it, and what became of it.
struct HeldJob {
  // Atomic because the pool's thread and the test's thread both use these flags. handler_ended is
  // a plain bool, as only coroutines on the test's loop write it.
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> second_ran{false};
  bool handler_ended = false;

  // Runs on the pool until released, at most 20 s.
  void hold() {
    // The limit keeps a failed test from holding a pool thread forever. At 20 s it is shorter than
    // the 30 s that release_and_finish waits.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!release.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    ended.store(true);
  }
  // Releases the job and runs `io` until the handler has ended, at most 30 s.
  void release_and_finish(asio::io_context& io) {
    release.store(true);
    const auto until = std::chrono::steady_clock::now() + 30s;
    io.restart();
    while (!handler_ended && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  }
};

// A call's time limit holds however long its pool job takes: the call answers at its deadline,
// raises the job's flag and cancels the handler, while the job runs on to its end.
TEST(HandlerLimit, ACallAnswersAtItsDeadlineWhileItsJobRunsOn) {
  asio::io_context io;
  util::TaskTracker tasks(io.get_executor());
  auto job = std::make_shared<HeldJob>();
  // The job is a parameter and not a capture: a coroutine's frame keeps its parameters, but
  // captures live in the lambda object, which may be gone when the coroutine resumes.
  auto handler = [](std::shared_ptr<HeldJob> job) -> Handler<int> {
    auto work = [job] {
      job->hold();
      return 7;
    };
    int value = co_await util::run_blocking(work);
    job->handler_ended = true;
    co_return value;
  };
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  // The deadline is 100 ms and the run may take 10 s, while the job holds for up to 20 s. A call
  // that waited for its job would therefore fail here.
  auto answered = util::testing::run_until_complete(
      io, within_limit<int>(tasks, handler(job), cancel, start + 100ms), 10s);
  EXPECT_FALSE(answered);
  EXPECT_FALSE(job->ended.load());
  // Nothing but within_limit raises the flag in this test, since the handler has no RaiseOnExit.
  EXPECT_TRUE(cancel->load());
  // The handler's task is the tracker's until its job has ended: a stop waits for it.
  EXPECT_EQ(tasks.size(), 1u);
  job->release_and_finish(io);
  EXPECT_TRUE(job->ended.load());
  // The cancelled handler still gets past its wait for the pool and ends normally, because no
  // further wait follows the one it was in.
  EXPECT_TRUE(job->handler_ended);
  io.restart();
  const auto settled = std::chrono::steady_clock::now() + 10s;
  while (tasks.size() > 0 && std::chrono::steady_clock::now() < settled) io.run_one_for(10ms);
  EXPECT_EQ(tasks.size(), 0u);

  // A handler that answers in time gives its answer and leaves the flag down.
  auto quick = [](std::shared_ptr<HeldJob> job) -> Handler<int> {
    auto work = [] { return 8; };
    int value = co_await util::run_blocking(work);
    job->handler_ended = true;
    co_return value;
  };
  auto in_time = std::make_shared<std::atomic<bool>>(false);
  auto got = util::testing::run_until_complete(
      io, within_limit<int>(tasks, quick(job), in_time, std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 8);
  // The flag stays down because an answer was there when the wait ended, and the abandoning step
  // returns early in that case.
  EXPECT_FALSE(in_time->load());
}

// A handler whose call timed out while its first pool step ran starts no further step.
TEST(HandlerLimit, ATimedOutHandlerStartsNoFurtherJob) {
  asio::io_context io;
  util::TaskTracker tasks(io.get_executor());
  auto job = std::make_shared<HeldJob>();
  auto handler = [](std::shared_ptr<HeldJob> job) -> Handler<int> {
    // Its destructor sets the mark however the coroutine ends, also when a cancellation leaves it
    // by an exception, as it does here.
    struct Mark {
      std::shared_ptr<HeldJob> job;
      ~Mark() { job->handler_ended = true; }
    } mark{job};
    auto first = [job] { job->hold(); };
    co_await util::run_blocking(first);
    auto second = [job] { job->second_ran.store(true); };
    // The cancellation that arrived during the first job takes effect at this wait, so the second
    // job is never started.
    co_await util::run_blocking(second);
    co_return 1;
  };
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto answered = util::testing::run_until_complete(
      io, within_limit<int>(tasks, handler(job), cancel, std::chrono::steady_clock::now() + 100ms),
      10s);
  EXPECT_FALSE(answered);
  job->release_and_finish(io);
  // Checked first: only once the handler has ended does an unset second_ran mean that the job will
  // not run later.
  EXPECT_TRUE(job->handler_ended);
  EXPECT_FALSE(job->second_ran.load());
}

// A caller that stops waiting (a client's cancel) raises the flag and cancels the handler's wait.
TEST(HandlerLimit, ACancelledCallCancelsItsWaitingHandler) {
  asio::io_context io;
  util::TaskTracker tasks(io.get_executor());
  auto ended = std::make_shared<bool>(false);
  auto waiting = [](std::shared_ptr<bool> ended) -> Handler<int> {
    struct Mark {
      std::shared_ptr<bool> ended;
      ~Mark() { *ended = true; }
    } mark{ended};
    // This timer never fires, so the handler can end only by being cancelled.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return 1;
  };
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto scenario = [&tasks](Handler<int> handler, CancelFlag cancel) -> asio::awaitable<bool> {
    using asio::experimental::awaitable_operators::operator||;
    // Plays the client that gives up: it fires after 50 ms, while the call, which has no deadline,
    // would wait forever.
    asio::steady_timer client(co_await asio::this_coro::executor, 50ms);
    auto call = within_limit<int>(tasks, std::move(handler), std::move(cancel), std::nullopt);
    // The operator cancels the side that loses. Index 1 means that the timer finished first, so it
    // was the call that got cancelled.
    auto first = co_await (std::move(call) || client.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  };
  EXPECT_TRUE(util::testing::run_until_complete(io, scenario(waiting(ended), cancel), 10s));
  io.restart();
  // The scenario can return before the handler's own task has been unwound, so the loop runs on
  // until its destructor has set the mark.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!*ended && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(cancel->load());
}

// The known-checkout check over published chat and space lists.
registry::Chat chat_in(std::string id, std::string device, std::string cwd) {
  registry::Chat chat;
  chat.id = std::move(id);
  chat.device_id = std::move(device);
  chat.cwd = std::move(cwd);
  return chat;
}

// Adds the two published lists that the check reads. It is given these and not the registry, so a
// test decides when a chat becomes visible.
class KnownCheckout : public Handlers {
 protected:
  void SetUp() override {
    Handlers::SetUp();
    registry::Space space;
    space.id = "space";
    space.device_id = "here";
    space.path = repo_.string();
    // Copied from the local space, then given its own id, device and folder. It is put first in
    // the list, so the check has to look past it to find the local one.
    registry::Space foreign = space;
    foreign.id = "foreign";
    foreign.device_id = "there";
    foreign.path = plain_.string();
    spaces_.sender.send(std::make_shared<const std::vector<registry::Space>>(
        std::vector<registry::Space>{foreign, space}));
  }

  // The check's answer, which the test waits for up to `limit`.
  std::string check(const std::string& cwd, std::chrono::milliseconds wait = kKnownCheckoutWait,
                    std::chrono::milliseconds limit = 30s) {
    auto checking = require_known_checkout({chats_.sender.subscribe(), spaces_.sender.subscribe()},
                                           "here", cwd, wait);
    auto result = util::testing::run_until_complete(io_, std::move(checking), limit);
    return result ? result->string() : to_string(result.error());
  }

  // Replaces the whole list, so a test has to name every chat that should be visible afterwards.
  void publish(std::vector<registry::Chat> chats) {
    chats_.sender.send(std::make_shared<const registry::ChatList>(std::move(chats)));
  }

  // Built with the executor of io_, which exists by then because the base class is constructed
  // before these members.
  util::Watch<PublishedChats> chats_ = util::make_watch<PublishedChats>(io_.get_executor(), {});
  util::Watch<PublishedSpaces> spaces_ = util::make_watch<PublishedSpaces>(io_.get_executor(), {});
};

// A chat's folder comes back as it was written, while a space's checkout comes back canonical:
// "/./wt" below the root is answered as the worktree's own path.
TEST_F(KnownCheckout, ChatsAndSpaceCheckoutsOfThisDeviceOnly) {
  publish({chat_in("a", "here", plain_.string()),
           chat_in("b", "there", (root_ / "elsewhere").string())});
  const std::string unknown(kUnknownCheckout);
  struct Case {
    std::string cwd;
    std::string expected;
  } cases[] = {
      // A chat's folder, a trailing "/" or not, answers the folder as given.
      {plain_.string(), plain_.string()},
      {plain_.string() + "/", plain_.string() + "/"},
      // The space's folder and its worktree answer the canonical folder.
      {repo_.string(), repo_.string()},
      {(root_ / "." / "wt").string(), worktree_.string()},
      // A subfolder, another device's chat or space, a missing folder: unknown.
      {(repo_ / "sub").string(), unknown},
      {(root_ / "elsewhere").string(), unknown},
      {(root_ / "missing").string(), unknown},
  };
  // Made before the loop, so the subfolder is unknown although it exists.
  fs::create_directories(repo_ / "sub");
  // With a wait of 0 ms an unknown folder is answered straight away, which keeps the cases quick.
  for (const auto& c : cases) EXPECT_EQ(check(c.cwd, 0ms), c.expected) << c.cwd;
}

TEST_F(KnownCheckout, AChatPublishedDuringTheWaitIsFoundAndAnUnknownFolderWaitsItOut) {
  const fs::path late = root_ / "late";
  fs::create_directories(late);
  // The chat arrives 100 ms into the check, well within its 250 ms.
  asio::co_spawn(
      io_,
      [this, late]() -> asio::awaitable<void> {
        asio::steady_timer timer(io_, 100ms);
        co_await timer.async_wait(asio::use_awaitable);
        publish({chat_in("late", "here", late.string())});
      },
      asio::detached);
  // The check may wait 10 s and the chat comes after 100 ms, so a slow machine does not make this
  // fail.
  EXPECT_EQ(check(late.string(), 10s), late.string());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check((root_ / "never").string()), kUnknownCheckout);
  // An unknown folder must not be refused early, or a chat published within the wait would be
  // missed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kKnownCheckoutWait);
}

TEST_F(KnownCheckout, ClosedListsEndTheWait) {
  // Closing the chats alone is enough to end the wait; the list of spaces stays open.
  chats_.sender.close();
  // The closing ends the check: its own wait is far past the test's, so a check that waited it
  // out fails here, after 5 s (and ends 40 s on, when the fixture lets the loop run out).
  EXPECT_EQ(check((root_ / "never").string(), 45s, 5s), kUnknownCheckout);
}

}  // namespace
}  // namespace rovedizi::workspace
