#include "engine/checkouts/repos/worker.h"

#include <pthread.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/checkouts/repos/testing/git_fixture.h"

namespace rovedizi::repos {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(WorkerTest, AnswersFromANamedThread) {
  std::function<std::string()> body = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  auto answer = run(run_on_worker(WorkerPlace{"checkout-auth"}, body, std::nullopt));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "checkout-auth");
  auto pooled = run(run_on_worker(WorkerPlace{}, std::function<int()>([] { return 7; }), 30s));
  EXPECT_EQ(pooled.value(), 7);
}

TEST(WorkerTest, LimitPassingFirstTimesOutAndTheLateAnswerIsDropped) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> go = release->get_future().share();
  std::function<int()> body = [go, finished] {
    go.wait();
    finished->set_value();
    return 1;
  };
  auto answer = run(run_on_worker(WorkerPlace{"slow-worker"}, body, 50ms));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, RepoWorkerFailure::TimedOut);
  auto done = finished->get_future();
  release->set_value();
  done.wait();  // the abandoned thread still runs to its end
}

// An abandoned body that ends after its caller's io_context is gone must not touch anything
// of that context (its answer channel once outlived the context and freed into it).
TEST(WorkerTest, AbandonedBodyEndingAfterItsContextIsGoneTouchesNothingOfIt) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> go = release->get_future().share();
  auto ended = std::make_shared<std::promise<void>>();
  // Signals once the worker thread has let go of everything it held.
  struct Sentinel {
    std::shared_ptr<std::promise<void>> ended;
    ~Sentinel() { ended->set_value(); }
  };
  auto sentinel = std::make_shared<Sentinel>(ended);
  std::function<int()> body = [go, sentinel] {
    go.wait();
    return 1;
  };
  sentinel.reset();
  {
    auto answer = run(run_on_worker(WorkerPlace{"late-worker"}, std::move(body), 20ms));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, RepoWorkerFailure::TimedOut);
  }  // the io_context of `run` is destroyed here
  auto done = ended->get_future();
  release->set_value();
  done.wait();
}

TEST(WorkerTest, BodyThatThrowsEndsWithoutAnAnswer) {
  std::function<int()> body = []() -> int { throw std::runtime_error("boom"); };
  auto answer = run(run_on_worker(WorkerPlace{"thrower"}, body, 5000ms));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, RepoWorkerFailure::Exited);
  auto unlimited = run(run_on_worker(WorkerPlace{"thrower"}, body, std::nullopt));
  EXPECT_EQ(unlimited.error().kind, RepoWorkerFailure::Exited);
}

}  // namespace
}  // namespace rovedizi::repos
