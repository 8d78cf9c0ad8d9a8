/*
 * Checks the title helpers as plain string functions, then plays whole generations and chat
 * titlings against a scripted agent inside the event loop that run_async drives. An asynchronous
 * test builds a TitleFixture, sets the adapter's script or failure, and awaits generate_title or
 * apply_auto_title. The outcome is read from the returned title, the chat row and the adapter's
 * `started` list, which holds the configurations of the runs. Script, preparation and chat row
 * have to be in place before the await.
 */
#include "engine/chats/titles/titles.h"

#include <gtest/gtest.h>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "harness/families/seed_families.h"
#include "harness/testing/fake_harness.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "registry/chat_rows.h"
#include "util/testing/log_capture.h"

namespace rovedizi::titles {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using harness::AgentEvent;
using harness::DoneStatus;
namespace event = harness::event;

// A "#" is stripped at the front only, so "Ends With Hash #" stays whole. The limit counts
// characters, not bytes: the last case keeps the two-byte "é" and 59 letters, which is 60
// characters in 61 bytes.
TEST(Titles, CleaningTheAnswer) {
  const std::pair<std::string, std::string> cases[] = {
      {"  \"Fix The Login Bug\"  ", "Fix The Login Bug"},
      {"## Title Here\nsecond line", "Title Here"},
      {"'Quoted'\r\nrest", "Quoted"},
      {"Ends With Hash #", "Ends With Hash #"},
      {"\t \"\"", ""},
      {std::string(70, 'a'), std::string(60, 'a')},
      {"\u00e9" + std::string(65, 'b'), "\u00e9" + std::string(59, 'b')},
  };
  for (const auto& [answer, title] : cases) EXPECT_EQ(clean_title(answer), title) << answer;
}

TEST(Titles, FallbackTitleAndRequestText) {
  // The wide space U+3000 separates words just as a tab or newline does.
  EXPECT_EQ(fallback_title("  fix\tthe\u3000login \n bug "), "fix the login bug");
  // The cut may fall inside a word: 30 + 1 + 17 characters make the 48 allowed.
  EXPECT_EQ(fallback_title(std::string(30, 'x') + " " + std::string(30, 'y')),
            std::string(30, 'x') + " " + std::string(17, 'y'));
  EXPECT_EQ(fallback_title(" \n "), "");

  auto user = [](std::vector<std::string> texts) {
    chat_doc::SessionMessageEntry entry;
    entry.role = chat_doc::EntryRole::User;
    for (auto& t : texts) entry.parts.push_back({chat_doc::MessagePart::Text{"p", t}});
    return entry;
  };
  // The role is left at its default here, and the checks below count on that default not being
  // User.
  chat_doc::SessionMessageEntry reply;
  reply.parts.push_back({chat_doc::MessagePart::Text{"p", "assistant text"}});
  // Parts of one message are joined by a single newline, messages by a blank line. Of the five
  // texts that are not blank, "two" is neither the first nor among the last three, so it drops
  // out.
  std::vector<chat_doc::SessionMessageEntry> messages = {
      user({"one", "more"}), reply,          user({"  "}),  user({"two"}),
      user({"three"}),       user({"four"}), user({"five"})};
  // The first text and the last three; the blank one is skipped.
  EXPECT_EQ(title_request_text(messages), "one\nmore\n\nthree\n\nfour\n\nfive");
  EXPECT_EQ(title_request_text({user({"only"})}), "only");
  // With few messages the first text is not repeated as one of the last.
  EXPECT_EQ(title_request_text({user({"a"}), user({"b"})}), "a\n\nb");
  EXPECT_EQ(title_request_text({reply}), "");
  EXPECT_EQ(title_request_text({user({std::string(1001, 'z')})}), std::string(1000, 'z'));
}

TEST(Titles, PromptQuotesTheRequestAsJson) {
  // The quotes and the newline must arrive escaped, so that the request stays one quoted string on
  // the prompt's last line.
  const std::string prompt = title_prompt("say \"hi\"\nnow");
  EXPECT_TRUE(prompt.starts_with("You generate session titles."));
  EXPECT_TRUE(prompt.ends_with("\n\nSession request (JSON string):\n\"say \\\"hi\\\"\\nnow\""))
      << prompt;
}

TEST(Titles, ClaimsKeepOneJobPerChat) {
  // Claims use only the service's own set, so an empty registry handle and no harnesses are
  // enough.
  auto service = TitleService::create({}, nullptr);
  auto first = service->claim_title("c");
  ASSERT_TRUE(first);
  EXPECT_FALSE(service->claim_title("c"));
  // This claim is a temporary and is released again at the end of the statement.
  EXPECT_TRUE(service->claim_title("other"));
  {
    auto moved = std::move(*first);
    // Destroying the moved-from claim must not free the chat; only `moved`, at the end of the
    // block, does that.
    first.reset();
    EXPECT_FALSE(service->claim_title("c"));
  }
  EXPECT_TRUE(service->claim_title("c"));
}

// A registry with one chat row and an agent family whose title runs play `events`.
struct TitleFixture {
  // With `with_mock`, the engine's own mock family is registered first, as in the engine.
  explicit TitleFixture(asio::any_io_executor ex,
                        std::shared_ptr<harness::testing::FakeHarness> given = nullptr,
                        bool with_mock = false)
      : adapter(given ? std::move(given) : std::make_shared<harness::testing::FakeHarness>(ex)) {
    handle.shared = std::make_shared<registry::SharedRegistry>();
    // The same device id as in add_chat, so the chat row belongs to this device.
    handle.shared->replica.device_id = "d1";
    handle.shared->replica.wall_clock = [] { return std::int64_t{1'700'000'000'000}; };
    adapter->family = harness::HarnessKind::ClaudeCode;
    // The light model stands between two others, so taking simply the first or the last one would
    // fail the test.
    adapter->models = std::vector<harness::Model>{{"big-1", "Big", {}, {}, {}},
                                                  {"fast-mini", "Fast", {}, {}, {}},
                                                  {"big-2", "Big 2", {}, {}, {}}};
    std::vector<harness::RegistryFamily> families;
    if (with_mock) families.push_back(std::move(harness::engine_families(ex).front()));
    families.push_back({harness::HarnessKind::ClaudeCode, adapter, std::nullopt});
    harnesses =
        std::make_shared<harness::HarnessRegistry>(std::move(families), harness::RegistryOptions());
    TitleLimits limits;
    limits.attempt = std::chrono::milliseconds(2000);
    // The default pauses would add 1.25 seconds to each generation that uses up its three
    // attempts.
    limits.first_pause = limits.second_pause = std::chrono::milliseconds(1);
    service = TitleService::create(handle, harnesses, limits);
  }
  void add_chat(std::optional<std::string> cwd, std::optional<std::string> branch) {
    registry::Chat chat;
    chat.id = "c";
    chat.device_id = "d1";
    chat.cwd = std::move(cwd);
    chat.branch = std::move(branch);
    std::lock_guard lock(handle.shared->mutex);
    // A failed ASSERT returns from add_chat only; the calling test carries on.
    ASSERT_TRUE(registry::upsert_chat(handle.shared->replica, chat));
  }
  std::optional<registry::Chat> row() { return registry::read_chat_row(handle, "c"); }

  registry::RegistryHandle handle;
  std::shared_ptr<harness::testing::FakeHarness> adapter;
  std::shared_ptr<harness::HarnessRegistry> harnesses;
  std::shared_ptr<TitleService> service;
};

// One piece of a streamed answer; several in a row are joined before the title is cleaned.
AgentEvent text(std::string t) {
  return AgentEvent{event::TextDelta{std::move(t)}};
}
AgentEvent done(DoneStatus status = DoneStatus::Completed) {
  event::Done d;
  d.status = status;
  return AgentEvent{d};
}

TEST(Titles, GenerationPicksALightModelAndCleansTheAnswer) {
  harness::testing::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TitleFixture f(ex);
    f.adapter->first_turn = {text("\"Fix The"), text(" Login Bug\"\nextra"), done()};
    // Pi is not registered in the fixture, so the choice moves on from the fallback to the one
    // family there is, ClaudeCode.
    auto title = co_await generate_title(f.service, harness::HarnessKind::Pi, "fix login");
    EXPECT_EQ(title, "Fix The Login Bug");
    EXPECT_EQ(f.adapter->started.size(), 1u);
    // ASSERT macros contain a plain `return`, which a coroutine may not use, so the guard before
    // the indexing is written out.
    if (f.adapter->started.empty()) co_return;
    const auto& config = f.adapter->started[0];
    EXPECT_EQ(config.model, "fast-mini");
    EXPECT_EQ(config.prompt, title_prompt("fix login"));
    // The run's folder was a fresh temporary one, gone afterwards.
    EXPECT_TRUE(fs::path(config.cwd).filename().string().starts_with(".tmp"));
    EXPECT_FALSE(fs::exists(config.cwd));
  });
}

// Records how many runs held the family's run lock when a title run started.
struct LeaseWatchingHarness : harness::testing::FakeHarness {
  using FakeHarness::FakeHarness;
  boost::asio::awaitable<harness::HarnessResult<harness::RunHandle>> generate_title(
      harness::RunConfig config, harness::RunContext context) const override {
    // Counted before the base class starts its run, so the number shows what was held at the
    // moment of starting.
    holders.push_back(gate->shared_holders(family));
    co_return co_await FakeHarness::generate_title(std::move(config), std::move(context));
  }
  std::shared_ptr<harness::RunGate> gate;
  // Mutable because the overridden generate_title is const.
  mutable std::vector<std::size_t> holders;
};

TEST(Titles, GenerationHoldsTheFamilysRunLeaseUntilItEnds) {
  harness::testing::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto watching = std::make_shared<LeaseWatchingHarness>(ex);
    TitleFixture f(ex, watching);
    // The gate belongs to the registry, which the fixture builds around this harness, so it can be
    // handed over only now and must be set before the first run.
    watching->gate = f.harnesses->run_gate();
    watching->first_turn = {text("Some Title"), done()};
    EXPECT_EQ(co_await generate_title(f.service, harness::HarnessKind::ClaudeCode, "x"),
              "Some Title");
    EXPECT_EQ(watching->holders, std::vector<std::size_t>{1});
    // A count left above zero would mean the lease outlived the generation.
    EXPECT_EQ(f.harnesses->run_gate()->shared_holders(harness::HarnessKind::ClaudeCode), 0u);
  });
}

TEST(Titles, EveryAttemptsConfigurationPassesThroughTheRunPreparation) {
  harness::testing::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TitleFixture f(ex);
    std::vector<harness::HarnessKind> families;
    f.service->set_run_preparation(
        [&families](harness::HarnessKind kind, harness::RunConfig config)
            -> asio::awaitable<std::expected<harness::RunConfig, credentials::RunRefusal>> {
          families.push_back(kind);
          config.environment["PREPARED"] = "1";
          co_return config;
        });
    // A blank answer cleans to an empty title and counts as a failed attempt, which makes the
    // generation go through all three attempts and ask the preparation each time.
    f.adapter->first_turn = {text("  "), done()};
    EXPECT_EQ(co_await generate_title(f.service, harness::HarnessKind::ClaudeCode, "x"),
              std::nullopt);
    EXPECT_EQ(f.adapter->started.size(), 3u);
    for (const auto& config : f.adapter->started)
      EXPECT_EQ(config.environment.count("PREPARED") ? config.environment.at("PREPARED") : "", "1");
    EXPECT_EQ(families, std::vector<harness::HarnessKind>(3, harness::HarnessKind::ClaudeCode));
  });
}

// A preparation that refuses the run (the family's credentials are missing) ends the generation
// at once, quietly: the agent is not started and no further attempt asks again.
TEST(Titles, ARefusedPreparationStartsNoAgent) {
  harness::testing::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TitleFixture f(ex);
    int asked = 0;
    f.service->set_run_preparation(
        [&asked](harness::HarnessKind, harness::RunConfig config)
            -> asio::awaitable<std::expected<harness::RunConfig, credentials::RunRefusal>> {
          // The third request would be granted. If a refusal were retried like a failed attempt,
          // the generation would end with "Third Time" and `asked` would be 3.
          if (++asked < 3) co_return std::unexpected(credentials::RunRefusal::ClaudeNotSignedIn);
          co_return config;
        });
    f.adapter->first_turn = {text("Third Time"), done()};
    util::testing::LogCapture log;
    EXPECT_EQ(co_await generate_title(f.service, harness::HarnessKind::ClaudeCode, "x"),
              std::nullopt);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(f.adapter->started.size(), 0u);
    EXPECT_EQ(log.count("automatic chat title generation attempt failed"), 0u);
  });
}

// Four ways to fail: a tool call even though text and a completed end are there, an error event, a
// stream that stops without Done, and a blank answer. Each takes three runs, the first attempt and
// one after each of the two pauses.
TEST(Titles, FailedAttemptsAreRetriedThenGiveNothing) {
  struct Case {
    std::vector<AgentEvent> events;
    std::size_t runs;
  };
  event::ToolCall tool;
  tool.id = "t";
  const Case cases[] = {
      {{text("Title"), AgentEvent{tool}, done()}, 3},
      {{AgentEvent{event::Error{"boom"}}, done(DoneStatus::Errored)}, 3},
      {{text("No Done")}, 3},
      {{text("  "), done()}, 3},
  };
  for (const auto& c : cases) {
    harness::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      // A new fixture for each case, so that `started` counts the runs of that case alone.
      TitleFixture f(ex);
      f.adapter->first_turn = c.events;
      EXPECT_EQ(co_await generate_title(f.service, harness::HarnessKind::ClaudeCode, "x"),
                std::nullopt);
      EXPECT_EQ(f.adapter->started.size(), c.runs);
    });
  }
}

TEST(Titles, NoTitleCapableFamilyMeansNoRun) {
  harness::testing::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TitleFixture f(ex);
    // A harness chosen in the settings is binding: Pi is not registered here, and the generation
    // gives up although the ClaudeCode fallback could have run.
    EXPECT_TRUE(co_await f.harnesses->set_title_settings(harness::HarnessKind::Pi, std::nullopt));
    EXPECT_EQ(co_await generate_title(f.service, harness::HarnessKind::ClaudeCode, "x"),
              std::nullopt);
    EXPECT_TRUE(f.adapter->started.empty());
  });
}

TEST(Titles, AutoTitleFallsBackAndLeavesAnExistingTitle) {
  harness::testing::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TitleFixture f(ex);
    f.add_chat(std::nullopt, std::nullopt);
    // No run can start, so the title has to come from the request's own words, with its blanks
    // collapsed.
    f.adapter->start_error = harness::HarnessError::binary_not_found("claude");
    auto claim = f.service->claim_title("c");
    co_await apply_auto_title(f.service, "c", harness::HarnessKind::ClaudeCode,
                              "  please   fix the build ", std::move(*claim));
    EXPECT_EQ(f.row()->title, "please fix the build");
    EXPECT_TRUE(f.service->claim_title("c"));  // released

    // The failed first titling may have added runs, so the second is compared with this count and
    // not with zero.
    const std::size_t runs = f.adapter->started.size();
    f.adapter->start_error.reset();
    // The agent would succeed now; an unchanged title therefore shows that the chat was left
    // alone, not that another run failed.
    f.adapter->first_turn = {text("Other"), done()};
    co_await apply_auto_title(f.service, "c", harness::HarnessKind::ClaudeCode, "x",
                              std::move(*f.service->claim_title("c")));
    EXPECT_EQ(f.row()->title, "please fix the build");
    EXPECT_EQ(f.adapter->started.size(), runs);  // a titled chat starts no run
  });
}

// The mock's title run would be a scripted turn that runs shell tools: a mock chat starts no
// title run, on the mock or on another family, logs no failed attempt and keeps the fallback.
TEST(Titles, AMockChatKeepsTheFallbackTitleWithoutTitleRuns) {
  harness::testing::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    util::testing::LogCapture log;  // outlives the fixture and whatever it started
    TitleFixture f(ex, nullptr, true);
    EXPECT_EQ(f.harnesses->registration_order().front(), harness::HarnessKind::Mock);
    f.add_chat(std::nullopt, std::nullopt);
    // The ClaudeCode agent is ready to answer, so a run that strayed to it would show up as
    // "Claude Title" in the row.
    f.adapter->first_turn = {text("Claude Title"), done()};
    co_await apply_auto_title(f.service, "c", harness::HarnessKind::Mock, " show   the demo ",
                              std::move(*f.service->claim_title("c")));
    EXPECT_EQ(f.row()->title, "show the demo");
    EXPECT_TRUE(f.adapter->started.empty());
    EXPECT_EQ(log.count("title generation attempt failed"), 0u) << log.text();
  });
}

TEST(Titles, AutoTitleRenamesTheEngineMadeBranch) {
  repos::testing::isolate_git_env();
  harness::testing::TempDir dir;
  const fs::path repo = dir.path() / "proj";
  repos::testing::init_repo(repo);
  // The repository needs a commit before `git worktree add -b` has something to branch from.
  repos::testing::commit(repo, "first");
  const fs::path tree = dir.path() / "wt-1";
  repos::testing::git(repo, {"worktree", "add", "-b", "rovedizi/wt-1", tree.string()});
  harness::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TitleFixture f(ex);
    // The chat works in the worktree, not in the main checkout, so the rename has to happen on the
    // worktree's branch.
    f.add_chat(tree.string(), "rovedizi/wt-1");
    f.adapter->first_turn = {text("Fix Login Bug"), done()};
    co_await apply_auto_title(f.service, "c", harness::HarnessKind::ClaudeCode, "fix it",
                              std::move(*f.service->claim_title("c")));
    auto row = f.row();
    EXPECT_EQ(row->title, "Fix Login Bug");
    // The title becomes lower case words joined by hyphens, behind the same "rovedizi/" prefix.
    EXPECT_EQ(row->branch, "rovedizi/fix-login-bug");
    // Git is asked as well, because the row and the checkout must name the same branch.
    EXPECT_EQ(repos::testing::git(tree, {"branch", "--show-current"}), "rovedizi/fix-login-bug");
  });
}

}  // namespace
}  // namespace rovedizi::titles
