// The file work of the workspace: path rules, reads, listings, saves, moves and deletes, the
// watch budget, on real folders and real git repositories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/checkouts/workspace/listing.h"
#include "engine/checkouts/workspace/mutations.h"
#include "engine/checkouts/workspace/paths.h"
#include "engine/checkouts/workspace/reads.h"
#include "engine/checkouts/workspace/save.h"
#include "engine/checkouts/workspace/testing/files.h"
#include "engine/checkouts/workspace/watch_budget.h"
#include "store/testing/temp_store.h"

namespace rovedizi::workspace {
namespace {

namespace fs = std::filesystem;
using rpc_types::EntryKind;
using rpc_types::LineEnding;
using rpc_types::MutationRejectReason;
using rpc_types::ReadOnlyReason;
using rpc_types::TextEncoding;

using testing::slurp;
using testing::write;

// Walks the tree below `dir` and judges entries by their file name alone. The iterator does not
// descend into linked folders by default, so the links the tests plant cannot lead the search out
// of the workspace. Tests call it after refused, conflicting or cancelled saves to show that no
// temporary file stayed behind.
bool has_sibling(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (is_save_sibling(entry.path().filename().string())) return true;
  return false;
}

// Gives each test its own empty workspace folder. GoogleTest builds a fresh fixture per test, so
// files, links and repositories made by one test cannot be seen by another.
class Files : public ::testing::Test {
 protected:
  // The temporary folder may itself be reached through a link. Resolving it once here means that a
  // symlink a test meets below `root_` is one the test made, and that paths built from `root_` are
  // already in canonical form.
  void SetUp() override { root_ = fs::canonical(dir_.path()); }
  store::testing::TempDir dir_;
  fs::path root_;
  // Stays false for the whole test. A test that wants a cancelled call makes its own local flag
  // set to true, so the fixture's flag remains usable for the calls after it.
  std::atomic<bool> no_cancel_{false};
};

// The table checks both sides of the length limit (4096 bytes pass, 4097 do not). It also pins
// that `.gitignore` is an ordinary name although it starts like `.git`, while `.GIT` is refused in
// spite of its case.
TEST(PathRules, ChecksInOrderWithTheirTexts) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "path must not be empty"},
      {std::string(4096, 'a'), ""},
      {std::string(4097, 'a'), "path is too long"},
      {"a:b", "path contains an invalid character"},
      {"a\\b", "path contains an invalid character"},
      {std::string("a\0b", 3), "path contains an invalid character"},
      {"/abs", "path must be workspace-relative"},
      {"./a", "path must not contain . or .."},
      {"a/../b", "path must not contain . or .."},
      {"a/..", "path must not contain . or .."},
      {"src/.GIT/config", ".git paths are not accessible"},
      {".gitignore", ""},
      {"a//b/", ""},
  };
  // The embedded zero in `a\0b` survives only because that row gives the string an explicit length
  // of 3; built from a plain literal it would be the valid path `a` and the row would fail.
  for (const auto& c : cases) {
    auto result = validate_relative_path(c.path, false);
    if (c.error.empty())
      EXPECT_TRUE(result) << c.path;
    else {
      // Stops here if the path was accepted, because the lines below read `error()`, which exists
      // only on a refusal. The shortened path keeps the 4097-character row from flooding the
      // failure message.
      ASSERT_FALSE(result) << c.path.substr(0, 20);
      EXPECT_EQ(to_string(result.error()), c.error) << c.path.substr(0, 20);
      EXPECT_EQ(result.error().kind(), PathErrorKind::InvalidPath) << c.path.substr(0, 20);
    }
  }
  // `many` is 256 times `a/`: 256 components, since the trailing slash adds none. Appending `a`
  // makes 257, one over the limit. At 513 bytes the longer path is far below the 4096-byte limit,
  // so only the component rule can refuse it.
  std::string many, too_many;
  for (int i = 0; i < 256; ++i) many += "a/";
  too_many = many + "a";
  EXPECT_TRUE(validate_relative_path(many, false));
  EXPECT_EQ(to_string(validate_relative_path(too_many, false).error()),
            "path has too many components");
  // The second argument decides whether the empty path is allowed. The same `""` was refused above
  // with false; with true it is accepted, and the listing tests below use `""` to name the
  // workspace root.
  EXPECT_TRUE(validate_relative_path("", true));
  // Validation accepts `a//b/`, so accepted paths are not necessarily in one spelling. This
  // function drops doubled and trailing slashes; the move and delete checks further down refuse a
  // path that is not already spelled this way.
  EXPECT_EQ(canonical_spelling("a//b/"), "a/b");
  // The folder part in front does not prevent a match. The name needs a part between the `-save-`
  // prefix and `.tmp`, so `.rovedizi-save.tmp` counts as a user's file and must not be treated as
  // a leftover.
  EXPECT_TRUE(is_save_sibling("x/.rovedizi-save-1.tmp"));
  EXPECT_FALSE(is_save_sibling(".rovedizi-save.tmp"));
}

// The path errors' one writer: each case's kind (which decides how a handler, a save and a
// move answer it) and its text, the system's error and the named path kept whole.
TEST(PathErrors, EachCaseHasItsKindAndFixedText) {
  using C = WorkspacePathError::Case;
  using K = PathErrorKind;
  // The wording of a system error belongs to the platform, so the matching row compares with
  // `denied.message()` instead of a fixed string.
  const std::error_code denied(EACCES, std::generic_category());
  // One row per case. A new case needs a row here, with the kind chosen on purpose: changing a
  // kind changes the outcome in the mapping tests further down, for instance Escaped becomes
  // `workspaceChanged` when a move is refused.
  const struct {
    WorkspacePathError error;
    K kind;
    std::string text;
  } cases[] = {
      {WorkspacePathError::of(C::EmptyPath), K::InvalidPath, "path must not be empty"},
      {WorkspacePathError::of(C::PathTooLong), K::InvalidPath, "path is too long"},
      {WorkspacePathError::of(C::InvalidCharacter), K::InvalidPath,
       "path contains an invalid character"},
      {WorkspacePathError::of(C::NotRelative), K::InvalidPath, "path must be workspace-relative"},
      {WorkspacePathError::of(C::DotComponent), K::InvalidPath, "path must not contain . or .."},
      {WorkspacePathError::of(C::TooManyComponents), K::InvalidPath,
       "path has too many components"},
      {WorkspacePathError::of(C::NotUtf8), K::InvalidPath, "path must be UTF-8"},
      {WorkspacePathError::of(C::GitPath), K::InvalidPath, ".git paths are not accessible"},
      {WorkspacePathError::of(C::BadDirectoryComponent), K::InvalidPath,
       "invalid directory component"},
      {WorkspacePathError::of(C::BadFileComponent), K::InvalidPath, "invalid file component"},
      {WorkspacePathError::of(C::BadRelativePath), K::InvalidPath, "invalid relative path"},
      {WorkspacePathError::of(C::ContinuationWithoutHash), K::InvalidPath,
       "Image continuation requires a content hash"},
      {WorkspacePathError::of(C::BadImageOffset), K::InvalidPath, "Invalid image offset"},
      {WorkspacePathError::of(C::BadCursor), K::InvalidPath, "invalid directory cursor"},
      {WorkspacePathError::of(C::CursorMismatch), K::InvalidPath,
       "directory cursor does not match this request; restart listing"},
      {WorkspacePathError::of(C::DirectoryChanged), K::InvalidPath,
       "directory changed between pages; restart listing"},
      {WorkspacePathError::of(C::CursorOutOfRange), K::InvalidPath,
       "directory cursor is out of range; restart listing"},
      {WorkspacePathError::of(C::DirectoryEscaped), K::Escaped, "directory escaped workspace"},
      {WorkspacePathError::of(C::FileEscaped), K::Escaped, "file escaped workspace"},
      {WorkspacePathError::of(C::EntryEscaped), K::Escaped, "entry escaped workspace"},
      {WorkspacePathError::of(C::ImageTargetChanged), K::Escaped,
       "Workspace changed before image read"},
      {WorkspacePathError::of(C::FileNotFound), K::NotFound, "file not found"},
      {WorkspacePathError::of(C::LinkedDirectory), K::Unsupported,
       "symlink directories cannot be traversed"},
      {WorkspacePathError::of(C::DirectoryNotDirectory), K::Unsupported,
       "directory path is not a directory"},
      {WorkspacePathError::of(C::ParentNotDirectory), K::Unsupported,
       "file parent is not a directory"},
      {WorkspacePathError::of(C::NameNotUtf8), K::Unsupported, "path is not UTF-8"},
      {WorkspacePathError::of(C::UnsupportedImageFormat), K::Unsupported,
       "Unsupported workspace image format"},
      {WorkspacePathError::of(C::ImageTooLarge), K::Unsupported,
       "Image exceeds 8 MiB preview limit"},
      {WorkspacePathError::of(C::BinaryNotWritable), K::Unsupported,
       "binary files are not writable"},
      {WorkspacePathError::of(C::EncodingNotWritable), K::Unsupported,
       "unsupported text encoding is not writable"},
      {WorkspacePathError::of(C::MixedLineEndings), K::Unsupported,
       "mixed line endings are not writable"},
      {WorkspacePathError::of(C::Symlink), K::Unsupported, "path is a symlink"},
      {WorkspacePathError::of(C::TraversesSymlink), K::Unsupported, "path traverses a symlink"},
      {WorkspacePathError::of(C::NotRegularFile), K::Unsupported, "path is not a regular file"},
      {WorkspacePathError::of(C::TooLarge), K::Unsupported, "file exceeds the editable limit"},
      {WorkspacePathError::os(denied), K::Io, denied.message()},
      {WorkspacePathError::of(C::ListingCancelled), K::Io, "directory listing cancelled"},
      {WorkspacePathError::of(C::ReadCancelled), K::Io, "file read cancelled"},
      {WorkspacePathError::of(C::WriteCancelled), K::Io, "file write cancelled"},
      {WorkspacePathError::of(C::ChangedWhileReading), K::Io,
       "file changed while it was being read; retry"},
      {WorkspacePathError::of(C::ChangedWhilePreparing), K::Io,
       "file changed while preparing write; retry"},
      {WorkspacePathError::of(C::NoParentFolder), K::Io, "file has no parent directory"},
      {WorkspacePathError::of(C::VerificationFailed), K::Io, "published file verification failed"},
      {WorkspacePathError::no_host_root("x/y"), K::Io, "absolute path has no host root: x/y"},
      {WorkspacePathError::of(C::ImageChangedBeforeOpen), K::Io, "Image changed before open"},
      {WorkspacePathError::of(C::ImageChangedDuringRead), K::Io,
       "Image changed during read or exceeds preview limit"},
      {WorkspacePathError::of(C::ImageChangedBetweenChunks), K::Io,
       "Image changed between chunks; reload preview"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(to_string(c.error), c.text);
  }
  // Besides the text, the error code itself must come back unchanged, since code further on
  // chooses a refusal reason from the code and not from its message.
  const auto os = WorkspacePathError::os(denied);
  EXPECT_EQ(os.error, denied);
}

// A carriage return without a line feed counts as mixed, not as none or crlf. This matters because
// mixed files are read-only: `a\rb` could not be rebuilt from text whose line ends had been
// normalised.
TEST(LineEndings, DetectsEachKind) {
  EXPECT_EQ(detect_line_ending(""), LineEnding::none);
  EXPECT_EQ(detect_line_ending("a"), LineEnding::none);
  EXPECT_EQ(detect_line_ending("a\nb\n"), LineEnding::lf);
  EXPECT_EQ(detect_line_ending("a\r\nb\r\n"), LineEnding::crlf);
  EXPECT_EQ(detect_line_ending("a\r\nb\n"), LineEnding::mixed);
  EXPECT_EQ(detect_line_ending("a\rb"), LineEnding::mixed);
}

// Files sit on both sides of each limit: `kEditableLimit` decides whether a file may be edited,
// the larger `kReadLimit` whether its text is returned at all. The remaining files each trigger
// one reason for being read-only.
TEST_F(Files, ReadsClassifyEncodingLineEndingsAndLimits) {
  write(root_ / "empty.txt", "");
  write(root_ / "crlf.txt", "one\r\ntwo\r\n");
  write(root_ / "mixed.txt", "one\r\ntwo\n");
  write(root_ / "bom.txt", "\xEF\xBB\xBFhi\n");
  write(root_ / "bin.dat", std::string("ab\0cd", 5));
  // The byte 0xE9 opens a three-byte sequence in UTF-8, and here the file ends right after it, so
  // the content cannot be valid UTF-8. It holds no zero byte, which keeps it apart from the binary
  // case.
  write(root_ / "latin.txt", "caf\xE9");
  write(root_ / "editable.txt", std::string(kEditableLimit, 'x'));
  write(root_ / "large.txt", std::string(kEditableLimit + 1, 'x'));
  write(root_ / "limit.txt", std::string(kReadLimit, 'x'));
  write(root_ / "huge.txt", std::string(kReadLimit + 1, 'x'));
  fs::create_symlink("crlf.txt", root_ / "link");
  ::mkfifo((root_ / "pipe").c_str(), 0600);

  // A lambda that returns a value cannot use an ASSERT macro, so a failed read is recorded with
  // its path and answered with a blank content. Reads that yield a read-only reason count as
  // successes here.
  auto read = [&](const std::string& path) {
    auto content = read_requested_text("id", root_, path, false, no_cancel_);
    EXPECT_TRUE(content) << path << ": " << (content ? "" : to_string(content.error()));
    return content ? *content : WorkspaceFileContent{};
  };
  // An empty file is a full, editable result: its text is present but empty, and it has a hash
  // like other files. Only a missing text means that the content was not delivered.
  auto empty = read("empty.txt");
  EXPECT_EQ(*empty.text, "");
  EXPECT_EQ(*empty.lineEnding, LineEnding::none);
  EXPECT_EQ(*empty.contentHash, content_hash(""));
  EXPECT_FALSE(empty.readOnlyReason);
  EXPECT_EQ(empty.checkoutId, "id");

  auto crlf = read("crlf.txt");
  // The text comes back with `\n` line ends while the hash covers the bytes on disk, `\r\n`
  // included. The hash therefore cannot be recomputed from the returned text; a caller has to keep
  // it and hand it back when saving.
  EXPECT_EQ(*crlf.text, "one\ntwo\n");
  EXPECT_EQ(*crlf.lineEnding, LineEnding::crlf);
  EXPECT_EQ(*crlf.contentHash, content_hash("one\r\ntwo\r\n"));

  auto mixed = read("mixed.txt");
  // With mixed line ends no normalising takes place. Both kinds stay in the text, because
  // afterwards nobody could tell which lines had had a carriage return.
  EXPECT_EQ(*mixed.text, "one\r\ntwo\n");
  EXPECT_EQ(*mixed.readOnlyReason, ReadOnlyReason::mixedLineEndings);

  auto bom = read("bom.txt");
  // The byte order mark is reported through the encoding and cut from the text, so an editor does
  // not show it as a character.
  EXPECT_EQ(bom.encoding, TextEncoding::utf8Bom);
  EXPECT_EQ(*bom.text, "hi\n");

  EXPECT_EQ(*read("bin.dat").readOnlyReason, ReadOnlyReason::binary);
  EXPECT_EQ(*read("latin.txt").readOnlyReason, ReadOnlyReason::unsupportedEncoding);
  EXPECT_FALSE(read("editable.txt").readOnlyReason);
  // One byte past the editable limit the file can still be viewed: the text is there and only the
  // read-only reason changes.
  auto large = read("large.txt");
  EXPECT_EQ(*large.readOnlyReason, ReadOnlyReason::tooLarge);
  EXPECT_TRUE(large.text);
  EXPECT_FALSE(read("limit.txt").truncated);
  // One byte past the read limit neither text nor hash is returned. Without a hash there is
  // nothing to base a save on.
  auto huge = read("huge.txt");
  EXPECT_TRUE(huge.truncated);
  EXPECT_FALSE(huge.text);
  EXPECT_FALSE(huge.contentHash);

  auto link = read("link");
  EXPECT_EQ(*link.readOnlyReason, ReadOnlyReason::symlink);
  // The size is the length of the link's target string, 8 for `crlf.txt`, and not the 10 bytes of
  // the file it points to. That shows the link itself was examined and not followed.
  EXPECT_EQ(link.size, std::string("crlf.txt").size());
  // Opening a pipe for reading normally blocks until a writer appears, and this one has no writer.
  // The read must recognise the type without waiting, or the test would hang here.
  EXPECT_EQ(*read("pipe").readOnlyReason, ReadOnlyReason::notRegularFile);
}

// Each refusal of the file a path names is its own case, with its one text; a save turns the
// case (never the text) into its conflict reason.
TEST_F(Files, FileRefusalsAreKindsThatSavesAndReadsTellApart) {
  write(root_ / "dir" / "f.txt", "text\n");
  write(root_ / "plain.txt", "text\n");
  fs::create_directory_symlink("dir", root_ / "dirlink");
  fs::create_symlink("plain.txt", root_ / "link.txt");
  fs::create_directory(root_ / "folder");
  write(root_ / "big.txt", std::string(kEditableLimit + 1, 'x'));
  using R = rpc_types::WriteConflictReason;
  using P = WorkspacePathError::Case;
  // `what` names the exact case, `kind` the group it belongs to, and `conflict` what a save makes
  // of it. Several cases share the kind Unsupported and still give different conflicts, so a save
  // has to look at the case itself.
  struct Case {
    std::string path;
    P what;
    PathErrorKind kind;
    std::string text;
    std::optional<R> conflict;  // none: the save fails with the error itself
  } cases[] = {
      {"missing.txt", P::FileNotFound, PathErrorKind::NotFound, "file not found", R::deleted},
      {"link.txt", P::Symlink, PathErrorKind::Unsupported, "path is a symlink", R::replaced},
      {"dirlink/f.txt", P::TraversesSymlink, PathErrorKind::Unsupported, "path traverses a symlink",
       R::replaced},
      {"folder", P::NotRegularFile, PathErrorKind::Unsupported, "path is not a regular file",
       R::notRegularFile},
      {"plain.txt/x", P::ParentNotDirectory, PathErrorKind::Unsupported,
       "file parent is not a directory", R::notRegularFile},
      {"big.txt", P::TooLarge, PathErrorKind::Unsupported, "file exceeds the editable limit",
       R::changed},
  };
  // Each row goes through two layers. `prepare_write` returns the refusal as an error, while
  // `write_file_atomically` turns the same refusal into a successful result that holds a conflict,
  // which is why the first call must fail and the second must not.
  for (const auto& c : cases) {
    auto prepared = prepare_write(root_, c.path);
    ASSERT_FALSE(prepared) << c.path;
    EXPECT_EQ(prepared.error().what, c.what) << c.path;
    EXPECT_EQ(prepared.error().kind(), c.kind) << c.path;
    EXPECT_EQ(to_string(prepared.error()), c.text) << c.path;
    // The hash matches the real content behind `link.txt` and `dirlink/f.txt`, so a save that
    // followed the links would succeed. The conflict can come only from the link, not from a stale
    // hash.
    auto saved = write_file_atomically(root_, c.path, content_hash("text\n"), "new", no_cancel_);
    ASSERT_TRUE(saved) << c.path << ": " << to_string(saved.error());
    EXPECT_EQ(std::get<rpc_types::WriteConflict>(*saved).reason, *c.conflict) << c.path;
  }

  // Reads are milder than saves. A link or folder named directly is described with a read-only
  // reason, but a link in the middle of the path is still an error.
  auto link = read_file(root_, "link.txt", no_cancel_);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->readOnlyReason, ReadOnlyReason::symlink);
  auto folder = read_file(root_, "folder", no_cancel_);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->readOnlyReason, ReadOnlyReason::notRegularFile);
  auto through = read_file(root_, "dirlink/f.txt", no_cancel_);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().what, P::TraversesSymlink);
  EXPECT_FALSE(has_sibling(root_));
}

TEST_F(Files, ReadRefusalsAndAbsolutePaths) {
  write(root_ / "dir" / "f.txt", "x");
  fs::create_directories(root_ / ".git");
  write(root_ / ".git" / "config", "x");
  fs::create_directory_symlink("dir", root_ / "dirlink");
  store::testing::TempDir outside_dir;
  auto outside = fs::canonical(outside_dir.path()) / "o.txt";
  write(outside, "outside");

  // Reduces a read to the error text, or `ok` when it succeeds, so a refusal that is wrongly
  // lifted shows up as a plain text difference.
  auto error = [&](const std::string& path, bool absolute) {
    auto content = read_requested_text("id", root_, path, absolute, no_cancel_);
    return content ? std::string("ok") : to_string(content.error());
  };
  EXPECT_EQ(error("nope.txt", false), "file not found");
  EXPECT_EQ(error("dirlink/f.txt", false), "path traverses a symlink");
  EXPECT_EQ(error("a/../b", false), "path must not contain . or ..");
  EXPECT_EQ(error(".git/config", false), ".git paths are not accessible");
  EXPECT_EQ(error("/", true), "path must be workspace-relative");
  EXPECT_EQ(error((root_ / "dir").string() + "/", true), "path must be workspace-relative");
  EXPECT_EQ(error((root_ / "dir" / "f.txt?").string(), true), "path must be workspace-relative");
  // The relative rule refuses `.GIT` too, as the path table shows, but this absolute path is
  // answered as not found: on a case-sensitive file system the folder does not exist. The next
  // line uses the folder that does exist and gets the `.git` refusal.
  EXPECT_EQ(error((root_ / ".GIT" / "config").string(), true), "file not found");
  EXPECT_EQ(error((root_ / ".git" / "config").string(), true), ".git paths are not accessible");

  auto inside =
      read_requested_text("id", root_, (root_ / "dir" / "f.txt").string(), true, no_cancel_);
  ASSERT_TRUE(inside);
  // An absolute path that falls inside the workspace is turned into its relative form and belongs
  // to the checkout, just as if the relative path had been asked for.
  EXPECT_EQ(inside->path, "dir/f.txt");
  EXPECT_EQ(inside->checkoutId, "id");
  auto far = read_requested_text("id", root_, outside.string(), true, no_cancel_);
  ASSERT_TRUE(far);
  // Outside the workspace the file can be viewed but not edited. The empty checkout id and the
  // unchanged absolute path tell a caller that this content belongs to no checkout.
  EXPECT_EQ(*far->readOnlyReason, ReadOnlyReason::outsideWorkspace);
  EXPECT_EQ(far->checkoutId, "");
  EXPECT_EQ(far->path, outside.string());

  std::atomic<bool> cancelled{true};
  auto stopped = read_requested_text("id", root_, "dir/f.txt", false, cancelled);
  EXPECT_EQ(to_string(stopped.error()), "file read cancelled");
}

// The folder holds one entry for each listing rule: a folder, dot files, names in both cases, an
// ignored file, a leftover of a save, a `.git` look-alike and a link.
TEST_F(Files, ListingOrdersHidesAndMarksIgnored) {
  repos::testing::init_repo(root_);
  write(root_ / ".gitignore", "*.log\n");
  write(root_ / "b.txt", "b");
  write(root_ / "A.txt", "a");
  write(root_ / "x.log", "x");
  write(root_ / ".env", "e");
  write(root_ / ".rovedizi-save-0000.tmp", "s");
  fs::create_directories(root_ / "src");
  fs::create_directories(root_ / ".GIT");
  fs::create_symlink("b.txt", root_ / "lnk");

  auto page = list_directory_page(root_, "", false, std::nullopt, no_cancel_);
  ASSERT_TRUE(page) << to_string(page.error());
  std::vector<std::string> names;
  for (const auto& e : page->entries) names.push_back(e.name);
  // `src` leads although its name would sort last, because folders come before the rest. Four
  // things are absent: `.git`, `.GIT`, the save's temporary file, and `x.log`, which the ignore
  // rule hides while the second argument is false.
  EXPECT_EQ(names,
            (std::vector<std::string>{"src", ".env", ".gitignore", "A.txt", "b.txt", "lnk"}));
  const auto& link = page->entries.back();
  EXPECT_EQ(link.kind, EntryKind::symlink);
  // Moves and deletes need a revision to compare against. A link gets none and is marked
  // read-only, in line with the refusal to mutate links.
  EXPECT_FALSE(link.mutationRevision);
  EXPECT_TRUE(link.readOnly);
  // A folder carries no size, but it does have a revision, since folders can be moved and deleted.
  EXPECT_FALSE(page->entries[0].size);
  EXPECT_TRUE(page->entries[0].mutationRevision);
  EXPECT_FALSE(page->nextCursor);

  // With ignored entries included, `x.log` appears and is marked, while the others must stay
  // unmarked. The flag `saw_log` is needed because the loop alone would also pass if the file were
  // still hidden.
  auto all = list_directory_page(root_, "", true, std::nullopt, no_cancel_);
  ASSERT_TRUE(all);
  bool saw_log = false;
  for (const auto& e : all->entries) {
    if (e.name == "x.log") {
      saw_log = true;
      EXPECT_TRUE(e.ignored);
    } else {
      EXPECT_FALSE(e.ignored) << e.name;
    }
  }
  EXPECT_TRUE(saw_log);
}

TEST_F(Files, ListingPagesAndCursorChecks) {
  fs::create_directories(root_ / "many");
  for (int i = 0; i < 1200; ++i) write(root_ / "many" / ("f" + std::to_string(i)), "");
  std::vector<std::size_t> sizes;
  std::optional<std::string> cursor;
  std::optional<std::string> first_cursor;
  // Follows the cursors until a page comes without one. The first cursor is kept aside so that the
  // checks below can present it with a wrong request or after a change.
  do {
    auto page = list_directory_page(root_, "many", false, cursor, no_cancel_);
    ASSERT_TRUE(page) << to_string(page.error());
    sizes.push_back(page->entries.size());
    EXPECT_EQ(page->directory, "many");
    cursor = page->nextCursor ? std::optional<std::string>(*page->nextCursor) : std::nullopt;
    if (!first_cursor) first_cursor = cursor;
  } while (cursor);
  // 1200 files at 500 a page give 500, 500 and 200. The short last page carries no cursor, which
  // ends the loop.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));

  auto error = [&](const std::string& dir, bool ignored, const std::string& c) {
    auto page = list_directory_page(root_, dir, ignored, c, no_cancel_);
    return page ? std::string("ok") : to_string(page.error());
  };
  // A cursor is tied to the request that produced it. Changing the ignored flag or the folder
  // shifts the positions in the list, so the same cursor would otherwise skip or repeat entries.
  EXPECT_EQ(error("many", true, *first_cursor),
            "directory cursor does not match this request; restart listing");
  EXPECT_EQ(error("", false, *first_cursor),
            "directory cursor does not match this request; restart listing");
  // The three values fail at different depths: an odd number of digits, characters that are not
  // hex digits, and proper hex whose decoded content is an empty object. They share one message.
  EXPECT_EQ(error("many", false, "abc"), "invalid directory cursor");
  EXPECT_EQ(error("many", false, "zz"), "invalid directory cursor");
  EXPECT_EQ(error("many", false, "7b7d"), "invalid directory cursor");  // {}
  // Adding a file makes the old cursor useless even though the request is the same. The caller has
  // to start again, because the new entry may have moved those after it.
  write(root_ / "many" / "new", "");
  EXPECT_EQ(error("many", false, *first_cursor),
            "directory changed between pages; restart listing");

  // A page size of 500 and a cap of 1000 entries. The folder now holds 1201 files, the 1200 from
  // above plus `new`, so the listing must report that it was cut.
  ListingLimits small{500, 1000};
  auto capped = list_directory_page(root_, "many", false, std::nullopt, no_cancel_, small);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->truncated);
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(to_string(list_directory_page(root_, "many", false, std::nullopt, cancelled).error()),
            "directory listing cancelled");
}

TEST_F(Files, SaveWritesOnlyOverWhatWasRead) {
  write(root_ / "f.txt", "old\n");
  ::chmod((root_ / "f.txt").c_str(), 0751);
  // Saves are guarded by the hash of the bytes that were read. This one stays valid until the
  // first successful save below and is what the conflict must report in between.
  const std::string old_hash = content_hash("old\n");

  // A stale hash is an answer and not an error: the result succeeds and holds a conflict with the
  // current hash, from which a caller can reload and try again. The file must still hold its old
  // content.
  auto stale = write_file_atomically(root_, "f.txt", content_hash("other"), "new\n", no_cancel_);
  ASSERT_TRUE(stale);
  auto& conflict = std::get<rpc_types::WriteConflict>(*stale);
  EXPECT_EQ(conflict.reason, rpc_types::WriteConflictReason::changed);
  EXPECT_EQ(*conflict.currentContentHash, old_hash);
  EXPECT_EQ(slurp(root_ / "f.txt"), "old\n");

  // The content is written byte for byte, without adapting the line ends to the `\n` the file had
  // before.
  auto saved = write_file_atomically(root_, "f.txt", old_hash, "new\r\nline\r\n", no_cancel_);
  ASSERT_TRUE(saved) << to_string(saved.error());
  auto& written = std::get<rpc_types::WriteWritten>(*saved);
  EXPECT_EQ(written.file.contentHash, content_hash("new\r\nline\r\n"));
  EXPECT_EQ(slurp(root_ / "f.txt"), "new\r\nline\r\n");
  struct stat st {};
  ::stat((root_ / "f.txt").c_str(), &st);
  // The mask drops the file type bits and keeps the permission bits. The unusual mode 0751 would
  // be lost if the save left its new file with default permissions.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  auto reread = read_requested_text("", root_, "f.txt", false, no_cancel_);
  EXPECT_EQ(*reread->lineEnding, LineEnding::crlf);
  // The hash returned by the save equals the one a new read gives, so a second save can go on from
  // the first without reading in between.
  EXPECT_EQ(*reread->contentHash, written.file.contentHash);

  std::atomic<bool> cancelled{true};
  // The hash is current, so the cancel flag alone stops this save. Both the content and the folder
  // must look as if it had not been tried.
  auto stopped = write_file_atomically(root_, "f.txt", written.file.contentHash, "x", cancelled);
  EXPECT_EQ(to_string(stopped.error()), "file write cancelled");
  EXPECT_EQ(slurp(root_ / "f.txt"), "new\r\nline\r\n");
  EXPECT_FALSE(has_sibling(root_));
}

// A save cut short by a kill leaves its sibling; the next save into that folder removes every
// sibling no save in flight holds, however recent, and never another file.
TEST_F(Files, ASaveRemovesTheSiblingsAnEarlierCrashLeft) {
  write(root_ / "f.txt", "old\n");
  // Holding this claim until the end of the test makes its file look like a save still running.
  // Its path has the same form as the leftovers, so the claim is what keeps it.
  SaveSiblingClaim in_flight(root_, false);
  write(in_flight.path(), "a save beside this one");
  const struct {
    fs::path path;
    bool stays;
  } cases[] = {
      {root_ / ".rovedizi-save-1b4e28ba-2fa1-11d2-883f-0016d3cca427.tmp", false},
      {root_ / ".rovedizi-save-6fa459ea-ee8a-3ca4-894e-db77e160355e.tmp", false},
      {root_ / ".rovedizi-save-notes.txt", true},
      {in_flight.path(), true},
  };
  // The claimed file already exists with its own content and must not be overwritten; only the
  // three other rows are created here.
  for (const auto& c : cases)
    if (!fs::exists(c.path)) write(c.path, "partial");
  // One leftover is made an hour old and the other stays fresh. Both must go, so a clean-up that
  // went by age would fail on the second.
  fs::last_write_time(cases[0].path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto saved = write_file_atomically(root_, "f.txt", content_hash("old\n"), "new\n", no_cancel_);
  ASSERT_TRUE(saved) << to_string(saved.error());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.path;
  EXPECT_EQ(slurp(root_ / "f.txt"), "new\n");
}

// The record of the folders saved into: the next start removes the siblings a kill left there,
// leaves folders no save recorded alone, and empties the record.
TEST_F(Files, StartRemovesTheSiblingsLeftInTheFoldersSavedInto) {
  const fs::path record = root_ / "save-folders";
  const fs::path saved_into = root_ / "saved";
  const fs::path untouched = root_ / "untouched";
  fs::create_directories(saved_into);
  fs::create_directories(untouched);
  // The record has to be open before the save below, so that the save can enter its folder there.
  open_save_folder_record(record);
  write(saved_into / "f.txt", "old\n");
  auto saved =
      write_file_atomically(saved_into, "f.txt", content_hash("old\n"), "new\n", no_cancel_);
  ASSERT_TRUE(saved) << to_string(saved.error());
  // What a kill in the middle of a save leaves.
  std::optional<SaveSiblingClaim> cut_short(std::in_place, saved_into, true);
  // Copies the path, because the claim that owns it ends two lines further on while the file is
  // still checked after that.
  const fs::path left = cut_short->path();
  write(left, "partial");
  // Drops the claim so that the file no longer belongs to a running save. In the test above a
  // claimed sibling survives the clean-up, so with the claim still held this would not look like
  // the remains of a killed process.
  cut_short.reset();
  // The name has the form of a leftover, but no save went into this folder. Removing it would mean
  // that the start searches more than the recorded folders.
  const fs::path foreign = untouched / ".rovedizi-save-1b4e28ba-2fa1-11d2-883f-0016d3cca427.tmp";
  write(foreign, "partial");

  // Opening the same record a second time plays the next start of the program. The finished file
  // beside the leftover must come through unharmed.
  open_save_folder_record(record);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(slurp(saved_into / "f.txt"), "new\n");
  EXPECT_EQ(slurp(record), "");
}

// The first four changes produce a conflict the user can resolve; the last two leave a file that
// cannot be edited as text, so the save fails with an error instead.
TEST_F(Files, SaveConflictsForDeletedReplacedAndGrownFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::optional<rpc_types::WriteConflictReason> reason;
    std::string error;
  } cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, rpc_types::WriteConflictReason::deleted,
       ""},
      {"replaced",
       [](const fs::path& p) {
         fs::remove(p);
         // The target does not exist. The link must still be reported as replaced; a check that
         // followed it would find nothing and report the file as deleted.
         fs::create_symlink("elsewhere", p);
       },
       rpc_types::WriteConflictReason::replaced, ""},
      {"folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       rpc_types::WriteConflictReason::notRegularFile, ""},
      {"grown", [](const fs::path& p) { write(p, std::string(kEditableLimit + 1, 'x')); },
       rpc_types::WriteConflictReason::changed, ""},
      {"binary", [](const fs::path& p) { write(p, std::string("a\0", 2)); }, std::nullopt,
       "binary files are not writable"},
      {"mixed", [](const fs::path& p) { write(p, "a\r\nb\n"); }, std::nullopt,
       "mixed line endings are not writable"},
  };
  for (const auto& c : cases) {
    fs::path file = root_ / c.name;
    // Starts each file with the content whose hash the save presents, then changes it behind the
    // save's back, as another program might between reading and saving.
    write(file, "text\n");
    c.change(file);
    auto result = write_file_atomically(root_, c.name, content_hash("text\n"), "new", no_cancel_);
    if (c.reason) {
      ASSERT_TRUE(result) << c.name << ": " << to_string(result.error());
      auto& conflict = std::get<rpc_types::WriteConflict>(*result);
      EXPECT_EQ(conflict.reason, *c.reason) << c.name;
      // None of these conflicts carries a current hash, not even `grown`, whose reason is the same
      // `changed` as for a stale hash. A caller must therefore not rely on the hash being present
      // when the reason is `changed`.
      EXPECT_FALSE(conflict.currentContentHash) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(to_string(result.error()), c.error);
    }
  }
  EXPECT_FALSE(has_sibling(root_));
}

class Mutations : public Files {
 protected:
  // Computes the revision from the entry as it is now, without following a link. The entry must
  // exist, because the result is dereferenced unchecked. A test that needs an outdated revision
  // has to store it before the change.
  std::string revision(const std::string& path) {
    return entry_revision(*stat_no_follow(root_ / path));
  }
};

TEST_F(Mutations, MoveRefusalsAreOutcomes) {
  write(root_ / "a" / "f.txt", "x");
  write(root_ / "b.txt", "b");
  write(root_ / "c.txt", "c");
  // The operation id is an argument because its length is under test as well. The kind defaults to
  // a file, so folder moves have to say so.
  auto move = [&](std::string op, std::string from, std::string to, std::string rev,
                  EntryKind kind = EntryKind::file) {
    return move_entry(root_, "id", MoveRequest{op, from, to, rev, kind}, no_cancel_);
  };
  auto reason = [](const WorkspaceMutationOutcome& outcome) {
    return std::get<rpc_types::MutationRejected>(outcome).reason;
  };
  // An operation id must have 1 to 128 characters: the empty one and the one with 129 are refused
  // here, and the successful move at the end uses exactly 128.
  EXPECT_EQ(reason(move("", "b.txt", "d.txt", revision("b.txt"))),
            MutationRejectReason::invalidPath);
  EXPECT_EQ(reason(move(std::string(129, 'o'), "b.txt", "d.txt", revision("b.txt"))),
            MutationRejectReason::invalidPath);
  // An existing destination is refused and keeps its content. A plain POSIX rename would replace
  // `c.txt` without a word, which is what the next check guards against.
  EXPECT_EQ(reason(move("op", "b.txt", "c.txt", revision("b.txt"))),
            MutationRejectReason::destinationExists);
  EXPECT_EQ(slurp(root_ / "c.txt"), "c");
  // A folder cannot be moved to a place below itself. The successful move to `ab` at the end is
  // the counterpart: it shares the leading letter but is not inside `a`, so the comparison has to
  // go by whole components.
  EXPECT_EQ(reason(move("op", "a", "a/b", revision("a"), EntryKind::directory)),
            MutationRejectReason::invalidDestination);
  EXPECT_EQ(reason(move("op", "b.txt", "d.txt", "stale")), MutationRejectReason::sourceChanged);
  EXPECT_EQ(reason(move("op", "b.txt", "d//x.txt", revision("b.txt"))),
            MutationRejectReason::invalidPath);
  // The source is fine and the destination's parent is missing. The move does not create folders
  // on the way; it blames the destination.
  EXPECT_EQ(reason(move("op", "b.txt", "missing/x.txt", revision("b.txt"))),
            MutationRejectReason::invalidDestination);
  std::atomic<bool> cancelled{true};
  auto busy = move_entry(root_, "id",
                         MoveRequest{"op", "b.txt", "d.txt", revision("b.txt"), EntryKind::file},
                         cancelled);
  // A cancelled move is reported as busy, an outcome like the others, and the source is still in
  // its place.
  EXPECT_EQ(reason(busy), MutationRejectReason::busy);
  EXPECT_TRUE(fs::exists(root_ / "b.txt"));

  auto applied = move(std::string(128, 'o'), "a", "ab", revision("a"), EntryKind::directory);
  auto& done = std::get<rpc_types::MutationApplied>(applied);
  EXPECT_EQ(done.change.kind, rpc_types::ChangeKind::renamed);
  EXPECT_EQ(*done.change.oldPath, "a");
  EXPECT_EQ(done.entry->path, "ab");
  // The returned revision is the one a fresh look at the moved entry gives, so the next move or
  // delete can use it without listing the folder again.
  EXPECT_EQ(*done.entry->mutationRevision, revision("ab"));
  EXPECT_TRUE(fs::exists(root_ / "ab" / "f.txt"));
}

// Deeper than the process may hold handles and than a thread's stack would take one level per
// call.
TEST_F(Mutations, DeletesAFolderTreeOfAnyDepth) {
  struct rlimit limit {};
  // A limit of 1,024 handles is raised to 20,000 levels, 30,000 gives 30,001, and 1,048,576 is cut
  // to 50,000. An unlimited value is handled apart, since adding one to the largest number would
  // wrap around to zero.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // One level past the handles this process may hold, within 20,000 to 50,000 levels.
  const std::size_t depth =
      limit.rlim_cur == RLIM_INFINITY
          ? 50'000
          : std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) + 1, 20'000, 50'000);
  fs::create_directory(root_ / "deep");
  // The tree is built through folder handles because its full path would be too long for one call:
  // 20,000 levels of `/n` alone are 40,000 characters, while Linux takes at most 4,096.
  int current = ::open((root_ / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(current, 0);
  for (std::size_t i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(current, "n", 0700), 0);
    int next = ::openat(current, "n", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(current);
    // The parent's handle is closed before moving down, so no more than two of these handles are
    // open at a time however deep the tree gets.
    current = next;
    // Puts a file beside the subfolder on every thousandth level, 20 files at 20,000 levels, so
    // the deletion meets mixed folders along the way and not only at the bottom.
    if (i % 1'000 == 0) {
      // Closing a handle of -1 fails, so this one check covers both the creation of the file and
      // the close.
      ASSERT_EQ(::close(::openat(current, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
    }
  }
  ::close(current);
  auto outcome = delete_entry(
      root_, "id", DeleteRequest{"op", "deep", revision("deep"), EntryKind::directory, true},
      no_cancel_);
  // The refusal's message is evaluated only when the check fails. That is needed because reading
  // the rejected alternative from an applied outcome would throw.
  ASSERT_TRUE(std::holds_alternative<rpc_types::MutationApplied>(outcome))
      << std::get<rpc_types::MutationRejected>(outcome).message;
  EXPECT_FALSE(fs::exists(root_ / "deep"));
}

// The links lead to a second temporary folder whose file must survive. One of them points to a
// file and one to the folder itself, since a recursive deletion could go wrong by following
// either.
TEST_F(Mutations, DeletesRefuseLinksAndFoldersWithoutConfirmation) {
  store::testing::TempDir outside_dir;
  auto target = outside_dir.path() / "keep.txt";
  write(target, "keep");
  write(root_ / "d" / "f.txt", "x");
  fs::create_symlink(target, root_ / "d" / "link");
  // Deeper down, a link to the outside folder itself: removed, never entered.
  write(root_ / "d" / "e" / ".hidden" / "g.txt", "x");
  fs::create_symlink(outside_dir.path(), root_ / "d" / "e" / "outside");
  fs::create_symlink(target, root_ / "toplink");
  write(root_ / "file.txt", "x");
  auto del = [&](std::string path, std::string rev, EntryKind kind, bool recursive) {
    return delete_entry(root_, "id", DeleteRequest{"op", path, rev, kind, recursive}, no_cancel_);
  };
  auto rejected = [](const WorkspaceMutationOutcome& outcome) {
    return std::get<rpc_types::MutationRejected>(outcome);
  };
  // The revision `x` is wrong as well, yet the answer names the link. The type of the entry is
  // checked before its revision.
  EXPECT_EQ(rejected(del("toplink", "x", EntryKind::symlink, false)).message,
            "Links and special files cannot be mutated");
  EXPECT_EQ(rejected(del("d", revision("d"), EntryKind::directory, false)).message,
            "Deleting a folder requires recursive confirmation");
  // Here too the revision is meaningless; the missing entry is reported first.
  EXPECT_EQ(rejected(del("gone", "x", EntryKind::file, false)).reason,
            MutationRejectReason::sourceMissing);
  // The revision is right and only the kind differs. A caller who believes the folder is a file
  // has an outdated picture, so it counts as a changed source.
  EXPECT_EQ(rejected(del("d", revision("d"), EntryKind::file, true)).reason,
            MutationRejectReason::sourceChanged);
  // The recursive flag is required for folders but does no harm on a file.
  EXPECT_TRUE(std::holds_alternative<rpc_types::MutationApplied>(
      del("file.txt", revision("file.txt"), EntryKind::file, true)));
  auto applied = del("d", revision("d"), EntryKind::directory, true);
  EXPECT_EQ(std::get<rpc_types::MutationApplied>(applied).change.kind,
            rpc_types::ChangeKind::removed);
  EXPECT_FALSE(fs::exists(root_ / "d"));
  // The tree is gone with the links in it, while the file they led to keeps its content: links
  // were removed as entries and not followed.
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_TRUE(fs::exists(target));
}

TEST(MutationRefusals, SystemAndPathErrorsMapToTheirReasons) {
  using R = MutationRejectReason;
  // Related codes share a reason, for example `EPERM` and `EACCES`. `EIO` says nothing about the
  // destination and still ends up as `invalidDestination`, so that reason also covers general
  // failures.
  struct Case {
    int error;
    R reason;
  } cases[] = {
      {ENOENT, R::sourceMissing},       {EPERM, R::permissionDenied},
      {EACCES, R::permissionDenied},    {EEXIST, R::destinationExists},
      {EXDEV, R::unsupported},          {ENOSYS, R::unsupported},
      {EOPNOTSUPP, R::unsupported},     {ELOOP, R::invalidDestination},
      {ENOTDIR, R::invalidDestination}, {ENOTEMPTY, R::invalidDestination},
      {EIO, R::invalidDestination},
  };
  // The reason is a coarse group, so the system's own text has to be kept; it is the only thing
  // that tells two codes with the same reason apart.
  for (const auto& c : cases) {
    std::error_code code(c.error, std::generic_category());
    auto refusal = refusal_from_io_error(code);
    EXPECT_EQ(refusal.reason, c.reason) << code.message();
    EXPECT_EQ(to_string(refusal), code.message());
  }
  using P = WorkspacePathError::Case;
  // The rows cover the five kinds of path error. Invalid, escaped, missing and unsupported paths
  // have a reason each, and an error from the system gets the one its code has in the table above:
  // `EIO` again gives `invalidDestination`.
  struct PathCase {
    WorkspacePathError error;
    R reason;
  } path_cases[] = {
      {WorkspacePathError::of(P::NotRelative), R::invalidPath},
      {WorkspacePathError::of(P::FileEscaped), R::workspaceChanged},
      {WorkspacePathError::of(P::FileNotFound), R::sourceMissing},
      {WorkspacePathError::of(P::ParentNotDirectory), R::unsupported},
      {WorkspacePathError::of(P::TraversesSymlink), R::unsupported},
      {WorkspacePathError::os(std::error_code(EIO, std::generic_category())),
       R::invalidDestination},
  };
  for (const auto& c : path_cases) {
    auto refusal = refusal_from_path_error(c.error);
    EXPECT_EQ(refusal.reason, c.reason) << to_string(c.error);
    // The refusal keeps the whole path error, so its text and its exact case remain available
    // after the mapping to a reason.
    EXPECT_EQ(refusal.path_error, c.error);
    EXPECT_EQ(to_string(refusal), to_string(c.error));
  }
}

TEST(MutationRefusals, EachCaseWritesItsText) {
  using C = MutationRefusal::Case;
  std::error_code gone(ENOENT, std::generic_category());
  std::error_code denied(EACCES, std::generic_category());
  // These refusals are filled in by hand because several texts draw on further fields: the path
  // error, one or two system errors, or the temporary path.
  struct Case {
    MutationRefusal refusal;
    std::string text;
  } cases[] = {
      {{.what = C::PathRefused,
        .path_error = WorkspacePathError::of(WorkspacePathError::Case::FileEscaped)},
       "file escaped workspace"},
      {{.what = C::SystemError, .error = gone}, gone.message()},
      {{.what = C::NotCanonical}, "Path must use canonical workspace-relative spelling"},
      {{.what = C::NotFileOrFolder}, "Links and special files cannot be mutated"},
      {{.what = C::EntryChanged}, "Entry changed; refresh before trying again"},
      {{.what = C::RenameStranded, .error = gone, .restore_error = denied, .temp = "d/.tmp"},
       "Rename could not complete (" + gone.message() + ") or restore its original name (" +
           denied.message() + "); recover the entry at d/.tmp"},
      {{.what = C::FolderPartlyDeleted, .error = denied},
       "Folder deletion did not complete; refresh to see remaining files: " + denied.message()},
  };
  // The stranded rename is the text that matters most to a user. It must name both failures and
  // the temporary path, because the entry then sits under a name the user did not choose and could
  // not find otherwise.
  for (const auto& c : cases) EXPECT_EQ(to_string(c.refusal), c.text);

  // The cases that need nothing but themselves carry their reason, and reach the call as it.
  using R = MutationRejectReason;
  // These cases need no further data, so `MutationRefusal::of` can supply the reason from the case
  // alone.
  const struct {
    C what;
    R reason;
    std::string text;
  } fixed[] = {
      {C::NotCanonical, R::invalidPath, "Path must use canonical workspace-relative spelling"},
      {C::NotFileOrFolder, R::unsupported, "Links and special files cannot be mutated"},
      {C::EntryChanged, R::sourceChanged, "Entry changed; refresh before trying again"},
      {C::InvalidOperation, R::invalidPath, "Invalid operation identity"},
      {C::DestinationSpelling, R::invalidPath, "Invalid destination spelling"},
      {C::IntoItself, R::invalidDestination, "Cannot move an entry into itself"},
      {C::MoveCancelled, R::busy, "Move cancelled before execution"},
      {C::DeleteCancelled, R::busy, "Delete cancelled before execution"},
      {C::FolderNotConfirmed, R::invalidDestination,
       "Deleting a folder requires recursive confirmation"},
      {C::ChangedBeforeMove, R::workspaceChanged, "Workspace changed; refresh before moving"},
      {C::ChangedBeforeDelete, R::workspaceChanged, "Workspace changed; refresh before deleting"},
  };
  for (const auto& c : fixed) {
    const auto refusal = MutationRefusal::of(c.what);
    EXPECT_EQ(refusal.reason, c.reason) << c.text;
    EXPECT_EQ(to_string(refusal), c.text);
    // The last step towards the caller adds the operation id and must pass on the reason and the
    // text unchanged.
    const auto rejected = new_refusal("op", refusal);
    EXPECT_EQ(rejected.operationId, "op");
    EXPECT_EQ(rejected.reason, c.reason) << c.text;
    EXPECT_EQ(rejected.message, c.text);
  }
}

TEST_F(Mutations, ParentLinksAreRefused) {
  write(root_ / "real" / "f.txt", "x");
  fs::create_directory_symlink("real", root_ / "via");
  // The revision comes from `real/f.txt`, the very file that `via/f.txt` reaches, so it would
  // match. Only the linked parent folder can be the cause of the refusal.
  auto outcome = delete_entry(
      root_, "id", DeleteRequest{"op", "via/f.txt", revision("real/f.txt"), EntryKind::file, false},
      no_cancel_);
  auto& refused = std::get<rpc_types::MutationRejected>(outcome);
  EXPECT_EQ(refused.reason, MutationRejectReason::unsupported);
  EXPECT_EQ(refused.message, "symlink directories cannot be traversed");
}

// The check a move or delete runs first: each refusal with its reason and text, and a revision
// that follows every touch of the entry.
TEST_F(Mutations, TheEntryCheckRefusesEachChangeBeforeAnythingMoves) {
  write(root_ / "a" / "f.txt", "x");
  write(root_ / "file", "x");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // Taken once and shared by the rows, so it is correct only for `a/f.txt`. In the other rows the
  // path or the type must be refused before the revision is compared.
  const std::string rev = revision("a/f.txt");
  using R = MutationRejectReason;
  // A missing parent and a missing entry are told apart: `missing/f.txt` gives
  // `invalidDestination`, `a/gone.txt` gives `sourceMissing`. An empty revision counts as a
  // changed entry and not as permission to skip the comparison.
  struct Case {
    std::string path, revision;
    EntryKind kind;
    R reason;
    std::string message;  // empty: the system's own text
  } cases[] = {
      {"a//f.txt", rev, EntryKind::file, R::invalidPath,
       "Path must use canonical workspace-relative spelling"},
      {"a/f.txt/", rev, EntryKind::file, R::invalidPath,
       "Path must use canonical workspace-relative spelling"},
      {"file/f.txt", rev, EntryKind::file, R::unsupported, "directory path is not a directory"},
      {"missing/f.txt", rev, EntryKind::file, R::invalidDestination, ""},
      {"a/gone.txt", rev, EntryKind::file, R::sourceMissing, ""},
      {"pipe", rev, EntryKind::file, R::unsupported, "Links and special files cannot be mutated"},
      {"a/f.txt", "", EntryKind::file, R::sourceChanged,
       "Entry changed; refresh before trying again"},
      {"a/f.txt", rev, EntryKind::symlink, R::sourceChanged,
       "Entry changed; refresh before trying again"},
  };
  for (const auto& c : cases) {
    auto checked = check_entry_unchanged(root_, c.path, c.revision, c.kind);
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error().reason, c.reason) << c.path;
    // The two rows for missing paths leave the message empty, since their text comes from the
    // system and may differ between platforms.
    if (!c.message.empty()) {
      EXPECT_EQ(to_string(checked.error()), c.message) << c.path;
    }
  }
  auto same = check_entry_unchanged(root_, "a/f.txt", rev, EntryKind::file);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->path, "a/f.txt");
  // Changing the permissions leaves the content as it was, yet the revision must differ. It
  // therefore rests on more than the file's bytes.
  fs::permissions(root_ / "a" / "f.txt", fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_NE(revision("a/f.txt"), rev);
  write(root_ / "a" / "f.txt", "xy");
  EXPECT_EQ(check_entry_unchanged(root_, "a/f.txt", rev, EntryKind::file).error().reason,
            R::sourceChanged);
}

TEST_F(Files, WatchBudgetCountsFoldersNotLinks) {
  // The workspace root is not counted: after the loop below there are five folders with the root,
  // and a budget of 4 is still kept. Exceeding means strictly more than the limit.
  EXPECT_FALSE(exceeds_watch_budget(root_, 3));
  for (int i = 0; i < 3; ++i) fs::create_directories(root_ / "t" / std::to_string(i));
  // "t" and its three children: four folders.
  EXPECT_TRUE(exceeds_watch_budget(root_, 3));
  EXPECT_FALSE(exceeds_watch_budget(root_, 4));
  store::testing::TempDir other;
  for (int i = 0; i < 10; ++i) fs::create_directories(other.path() / std::to_string(i));
  // The linked folder has ten subfolders. If the count followed the link it would rise well above
  // 4; if it counted the link itself as a folder it would reach 5. Either would fail the last
  // check.
  fs::create_directory_symlink(other.path(), root_ / "link");
  EXPECT_FALSE(exceeds_watch_budget(root_, 4));
}

}  // namespace
}  // namespace rovedizi::workspace

namespace rovedizi::workspace {
namespace {

// Empty files `first` .. `last - 1` in `folder`, made without streams (there are many).
void make_files(const fs::path& folder, int first, int last) {
  fs::create_directories(folder);
  for (int i = first; i < last; ++i) {
    const int fd =
        ::open((folder / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

// Uses the built-in limits instead of small ones passed in, and checks each exactly at the limit
// and one past it.
TEST_F(Files, TheRealCapsTruncateAListingPast50000EntriesAndAWatchPast8000Folders) {
  make_files(root_ / "big", 0, 50'000);
  auto whole = list_directory_page(root_, "big", false, std::nullopt, no_cancel_);
  ASSERT_TRUE(whole) << to_string(whole.error());
  EXPECT_FALSE(whole->truncated);
  // Reaching the cap exactly does not count as truncated, and the answer is still only the first
  // page of the 50,000 entries.
  EXPECT_EQ(whole->entries.size(), kPageSize);
  // Adds the single file `f50000`, which takes the folder to 50,001 entries and makes the next
  // listing report that it was cut.
  make_files(root_ / "big", 50'000, 50'001);
  auto capped = list_directory_page(root_, "big", false, std::nullopt, no_cancel_);
  ASSERT_TRUE(capped) << to_string(capped.error());
  EXPECT_TRUE(capped->truncated);

  store::testing::TempDir tree;
  // The outer folders are created along with their first child, so they count too: 80 + 80 × 99 =
  // 8,000, exactly the default budget.
  for (int i = 0; i < 80; ++i)
    for (int j = 0; j < 99; ++j)
      fs::create_directories(tree.path() / std::to_string(i) / std::to_string(j));
  // 80 folders with 99 each: 8,000 folders.
  EXPECT_FALSE(exceeds_watch_budget(tree.path()));
  // The 8,001st folder is the first that goes over, which places the limit exactly.
  fs::create_directory(tree.path() / "one-more");
  EXPECT_TRUE(exceeds_watch_budget(tree.path()));
}

}  // namespace
}  // namespace rovedizi::workspace
