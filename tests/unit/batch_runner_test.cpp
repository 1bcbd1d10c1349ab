// The batch runner against a fake task service, on a clock that moves only
// when the runner sleeps: when submissions are sent again after the service
// refused one, and for how long they all wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch/results.hpp"
#include "batch/runner.hpp"
#include "platform/http.hpp"
#include "support/env_map.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace lumora::batch {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempDir;

// Time moves only when the runner sleeps. The fake server reads it from its
// own thread, so it is kept in an atomic.
class SteppedClock final : public timing::Clock {
 public:
  static constexpr std::int64_t kUnixStart = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT

  timing::TimePoint Now() override { return start_ + Elapsed(); }
  std::int64_t UnixSeconds() override {
    return kUnixStart + std::chrono::duration_cast<std::chrono::seconds>(Elapsed()).count();
  }
  void Sleep(nanoseconds duration) override { elapsed_ += duration.count(); }
  nanoseconds Elapsed() const { return nanoseconds(elapsed_.load()); }

 private:
  // The engine holds requests to their deadline by the real monotonic clock,
  // so this one starts at the real now and gives polls their real limit.
  timing::TimePoint start_{std::chrono::steady_clock::now()};
  std::atomic<std::int64_t> elapsed_{0};
};

// A submission as the service saw it: which line (by its prompt) and when.
struct Post {
  std::string prompt;
  nanoseconds at{};
};

// A task service whose n-th submission (from 0) is answered by `answer`, or
// with a new task when it returns nothing; every task is complete when polled.
class BatchRig {
 public:
  using Answer = std::function<std::optional<Reply>(int n)>;

  explicit BatchRig(Answer answer) {
    server_.On("POST", "/v1/gen", [this, answer](const RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      const int n = static_cast<int>(posts_.size());
      posts_.push_back({promptOf(request.body), clock_.Elapsed()});
      if (auto reply = answer(n)) return *reply;
      return Reply{200, R"({"id":"t)" + std::to_string(n) + R"(","status":"queued"})"};
    });
    server_.OnPrefix("GET", "/v1/gen/task/", [this](const RecordedRequest& request) {
      const std::string id = request.path.substr(std::string("/v1/gen/task/").size());
      std::lock_guard lock(mutex_);
      polls_.push_back(clock_.Elapsed());
      if (task_length_ > 0ns) {
        const auto& post = posts_.at(static_cast<std::size_t>(std::stoi(id.substr(1))));
        const nanoseconds elapsed = clock_.Elapsed() - post.at;
        if (elapsed < task_length_) {
          std::string record = R"({"id":")" + id + R"(","status":"in_progress")";
          if (report_progress_) {
            const auto percent = elapsed * 100 / task_length_;
            record += R"(,"progress":0.)" + std::string(percent < 10 ? "0" : "") +
                      std::to_string(percent);
          }
          return Reply{200, record + "}"};
        }
      }
      return Reply{200, R"({"id":")" + id +
                            R"(","status":"completed","output":[{"content":[{"url":"https://cdn/)" +
                            id + R"(.mp4"}]}]})"};
    });
  }

  // Every task takes `length` from its submission, reporting how far it is
  // when `progress`, and is polled every `interval`.
  void TasksTake(nanoseconds length, bool progress, nanoseconds interval) {
    task_length_ = length;
    report_progress_ = progress;
    poll_interval_ = interval;
  }

  // Runs one line per prompt, `concurrency` at once; true when every line succeeded.
  bool Run(const std::vector<std::string>& prompts, std::size_t concurrency) {
    auto loaded = LoadResults(results_path());
    EXPECT_TRUE(loaded);
    auto results = ResultsFile::Open(results_path(), *loaded);
    EXPECT_TRUE(results) << results.error().text();
    if (!results) return false;
    RunnerOptions options;
    options.api_key = "key";
    options.concurrency = concurrency;
    options.poll_interval = poll_interval_;
    std::size_t next_line = 0;
    const std::function<std::optional<Work>()> next = [&]() -> std::optional<Work> {
      if (next_line == prompts.size()) return std::nullopt;
      Work work;
      work.line = static_cast<std::int64_t>(next_line + 1);
      work.id = prompts[next_line];
      work.endpoint = server_.URL() + "/v1/gen";
      work.model = "m";
      work.params["prompt"] = generation::ParamValue{prompts[next_line]};
      ++next_line;
      return work;
    };
    std::size_t succeeded = 0;
    RunnerEvents events;
    events.final = [&](const Record& record) {
      if (record.status == State::kSucceeded) ++succeeded;
    };
    events.paused = [&](nanoseconds wait) { pauses_.push_back(wait); };
    http::Session session;
    const RunnerOutcome outcome =
        RunBatch(session, environment_, clock_, *results, options, next, events);
    EXPECT_FALSE(outcome.fatal) << outcome.fatal->text();
    return succeeded == prompts.size();
  }

  std::vector<Post> Posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::map<std::string, int> PostsByPrompt() const {
    std::map<std::string, int> counts;
    for (const auto& post : Posts()) ++counts[post.prompt];
    return counts;
  }
  const std::vector<nanoseconds>& pauses() const { return pauses_; }
  std::vector<nanoseconds> Polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
  }

 private:
  static std::string promptOf(const std::string& body) {
    const std::string key = R"("prompt":")";
    const auto at = body.find(key);
    if (at == std::string::npos) return "";
    const auto begin = at + key.size();
    return body.substr(begin, body.find('"', begin) - begin);
  }
  std::string results_path() const { return (dir_.path() / "r.jsonl").string(); }

  mutable std::mutex mutex_;
  std::vector<Post> posts_;
  std::vector<nanoseconds> pauses_;
  std::vector<nanoseconds> polls_;
  nanoseconds task_length_{0};
  bool report_progress_ = false;
  nanoseconds poll_interval_ = 5s;
  SteppedClock clock_;
  testing::EnvMap environment_;
  TempDir dir_;
  FakeServer server_;  // last: stops before what its handlers use goes away
};

TEST(BatchRunner, ARefusalPausesEverySubmissionForTheAskedTimeUpTo120Seconds) {
  const struct {
    const char* retry_after;
    nanoseconds pause;
  } cases[] = {
      {"7", 7s},
      {"Tue, 14 Nov 2023 22:13:50 GMT", 30s},  // 30 s after the clock's start
      {"1000", 120s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after);
    BatchRig rig([&](int n) -> std::optional<Reply> {
      if (n != 0) return std::nullopt;
      Reply busy{429, R"({"message":"slow down"})"};
      busy.headers = {{"Retry-After", c.retry_after}};
      return busy;
    });
    // Two lines go out together; one is refused, the third waits for a slot.
    ASSERT_TRUE(rig.Run({"a", "b", "c"}, 2));
    ASSERT_EQ(rig.pauses().size(), 1u);
    EXPECT_EQ(rig.pauses()[0], c.pause);
    const auto posts = rig.Posts();
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(posts[0].at, 0ns);
    EXPECT_EQ(posts[1].at, 0ns);
    // Nothing is sent during the pause, the refused line included, which
    // goes again as soon as the pause ends.
    for (std::size_t i = 2; i < posts.size(); ++i) {
      EXPECT_GE(posts[i].at, c.pause) << posts[i].prompt;
    }
    const auto again = std::find_if(posts.begin() + 1, posts.end(), [&](const Post& post) {
      return post.prompt == posts[0].prompt;
    });
    ASSERT_NE(again, posts.end());
    EXPECT_LT(again->at, c.pause + 1s);
    // The refused line is sent once more; the others once.
    const auto by_prompt = rig.PostsByPrompt();
    EXPECT_EQ(by_prompt.at(posts[0].prompt), 2);
    for (const auto& [prompt, count] : by_prompt) {
      if (prompt != posts[0].prompt) {
        EXPECT_EQ(count, 1) << prompt;
      }
    }
  }
}

TEST(BatchRunner, ATaskThatReportsProgressIsPolledWhenItShouldBeDone) {
  // A 2.5 s task polled every second: seen done at 3 s by the interval
  // alone, at about 2.55 s when its progress at 2 s (80 %) is believed.
  const struct {
    bool progress;
    std::vector<nanoseconds> polls;
  } cases[] = {
      {false, {1s, 2s, 3s}},
      {true, {1s, 2s, 2545ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    BatchRig rig([](int) { return std::nullopt; });
    rig.TasksTake(2500ms, c.progress, 1s);
    ASSERT_TRUE(rig.Run({"a"}, 1));
    const auto polls = rig.Polls();
    ASSERT_EQ(polls.size(), c.polls.size());
    for (std::size_t i = 0; i < polls.size(); ++i) {
      EXPECT_NEAR(std::chrono::duration<double>(polls[i]).count(),
                  std::chrono::duration<double>(c.polls[i]).count(), 0.002)
          << i;
    }
  }
}

TEST(BatchRunner, RefusalsWithoutRetryAfterBackOffWithJitter) {
  constexpr int kRefusals = 6;
  BatchRig rig([](int n) -> std::optional<Reply> {
    if (n >= kRefusals) return std::nullopt;
    return Reply{429, R"({"message":"slow down"})"};
  });
  ASSERT_TRUE(rig.Run({"a"}, 1));
  EXPECT_EQ(rig.Posts().size(), std::size_t{kRefusals + 1});
  ASSERT_EQ(rig.pauses().size(), std::size_t{kRefusals});
  // 1 s, doubling, each moved by up to a quarter of itself either way.
  std::vector<double> factors;
  for (int i = 0; i < kRefusals; ++i) {
    const double base = static_cast<double>(1 << i);
    const double factor = std::chrono::duration<double>(rig.pauses()[i]).count() / base;
    EXPECT_GE(factor, 0.75) << "pause " << i;
    EXPECT_LE(factor, 1.25) << "pause " << i;
    factors.push_back(factor);
  }
  // Clients refused together must not come back together: the waits do
  // not all keep one proportion to their base.
  const auto [low, high] = std::minmax_element(factors.begin(), factors.end());
  EXPECT_GT(*high - *low, 1e-3) << "every wait was " << *low << " of its base";
}

}  // namespace
}  // namespace lumora::batch
