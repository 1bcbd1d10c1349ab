// What becomes of a submission that meets a fault, in `batch` and in `run`:
// each ends as created, not sent, refused, failed or unknown, is recorded as
// such, and a later run sends again only what cannot have been created.
// The server counts every submission it receives.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "generation_fixture.hpp"
#include "support/raw_http_server.hpp"

namespace lumora::testing {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using RawReply = RawHttpServer::Reply;

const char kSpecPath[] = "/api/v1/skill/models/kirin_v2_6_i2v/spec";
const char kSubmitPath[] = "/model/v1/generation/kirin_v2_6_i2v";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string Answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string SpecBody(const std::string& base) {
  return R"({"status":{"code":0,"message":"ok"},"data":{"model_id":"kirin_v2_6_i2v",)"
         R"("api":{"endpoint":")" +
         base + kSubmitPath +
         R"(","method":"POST"},"parameters":[{"name":"prompt","type":"string","required":true}]}})";
}

// What the server does with the n-th submission (from 0).
enum class Fault {
  kNone,             // 200 with the task
  kRateLimited,      // 429 with Retry-After: 1
  kBusyWithRetry,    // 503 with Retry-After: 1
  kBusyWithout,      // 503 without Retry-After
  kResetMidAnswer,   // part of the head, then the connection closes
  kEmptyReply,       // the connection closes without a byte
  kGarbage,          // 200 with a body that is not JSON
};

// A generation service on one keep-alive port: the spec, submissions that
// meet `faults` in turn (then succeed), and polls that find the task done.
class FaultyService {
 public:
  explicit FaultyService(std::vector<Fault> faults) : faults_(std::move(faults)) {
    server_ = RawHttpServer::KeepingAlive([this](std::size_t, const std::string& request) {
      return answer(request);
    });
  }

  std::string URL() const { return server_->URL(); }
  int Submissions() const { return submissions_; }

 private:
  RawReply answer(const std::string& request) {
    if (request.starts_with("GET " + std::string(kSpecPath))) {
      return {Answer(200, SpecBody(URL())), true};
    }
    if (request.starts_with("GET ")) {
      return {Answer(200, R"({"id":"t1","status":"completed","output":[{"content":[)"
                          R"({"type":"video","url":"https://cdn/v.mp4"}]}]})"),
              true};
    }
    const int n = submissions_++;
    const Fault fault = n < static_cast<int>(faults_.size()) ? faults_[n] : Fault::kNone;
    switch (fault) {
      case Fault::kNone:
        return {Answer(200, R"({"id":"t1","status":"queued"})"), true};
      case Fault::kRateLimited:
        return {Answer(429, R"({"message":"slow down"})", "Retry-After: 1\r\n"), true};
      case Fault::kBusyWithRetry:
        return {Answer(503, R"({"message":"busy"})", "Retry-After: 1\r\n"), true};
      case Fault::kBusyWithout:
        return {Answer(503, R"({"message":"busy"})"), true};
      case Fault::kResetMidAnswer:
        return {"HTTP/1.1 200 OK\r\nContent-Le", false};
      case Fault::kEmptyReply:
        return {"", false};
      case Fault::kGarbage:
        return {Answer(200, "<html>oops</html>"), true};
    }
    return {"", false};
  }

  std::vector<Fault> faults_;
  std::atomic<int> submissions_{0};
  std::unique_ptr<RawHttpServer> server_;
};

class SubmissionOutcomes : public ::testing::Test {
 protected:
  void Point(const FaultyService& service) {
    env_->vars["LUMORA_MODELS_URL"] = service.URL();
    env_->vars["LUMORA_GENERATION_URL"] = service.URL();
    WriteFile(env_->home() / ".config/lumora/config.yml", "api_key: k-123456789\n");
    WriteFile(env_->home() / "in.jsonl",
              R"({"id":"a","model":"kling_v2_6_i2v","params":{"prompt":"x"}})"
              "\n");
  }

  ProcessResult Batch() const {
    return env_->Run({"batch", (env_->home() / "in.jsonl").string(), "--poll-interval", "1"});
  }

  std::vector<json> Records() const {
    std::vector<json> records;
    for (const auto& line : Lines(ReadFile(env_->home() / "in.jsonl.results.jsonl"))) {
      records.push_back(json::parse(line));
    }
    return records;
  }

  std::vector<std::string> Statuses() const {
    std::vector<std::string> statuses;
    for (const auto& record : Records()) statuses.push_back(record["status"]);
    return statuses;
  }

  std::unique_ptr<CommandEnv> env_ = std::make_unique<CommandEnv>();
};

TEST_F(SubmissionOutcomes, EachFaultIsRecordedForWhatItIsAndAResumeSendsOnlyWhatWasNotCreated) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::vector<std::string> statuses;  // recorded by the first run
    int exit_status;
    int sent_by_first;   // submissions the server saw after the first run
    int sent_by_second;  // ... after a second run with no flags
  };
  const std::vector<std::string> kUnknown = {"submitting", "submitting"};
  const Case cases[] = {
      {"429 pauses and sends again",
       {Fault::kRateLimited},
       {"submitting", "refused", "submitting", "submitted", "succeeded"},
       0,
       2,
       2},
      {"503 with Retry-After pauses and sends again",
       {Fault::kBusyWithRetry},
       {"submitting", "refused", "submitting", "submitted", "succeeded"},
       0,
       2,
       2},
      {"503 without Retry-After is an answer: failed",
       {Fault::kBusyWithout},
       {"submitting", "failed"},
       1,
       1,
       1},
      {"a reset mid-answer is unknown", {Fault::kResetMidAnswer}, kUnknown, 1, 1, 1},
      {"an empty reply on a kept-alive connection is unknown, never resent",
       {Fault::kEmptyReply},
       kUnknown,
       1,
       1,
       1},
      {"an answer that cannot be read is unknown", {Fault::kGarbage}, kUnknown, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = std::make_unique<CommandEnv>();
    FaultyService service(c.faults);
    Point(service);
    const auto first = Batch();
    EXPECT_EQ(first.exit_status, c.exit_status) << first.err;
    EXPECT_EQ(Statuses(), c.statuses) << ReadFile(env_->home() / "in.jsonl.results.jsonl");
    EXPECT_EQ(service.Submissions(), c.sent_by_first);
    if (c.statuses == kUnknown) {
      EXPECT_NE(first.err.find("line 1: \"a\" may have been submitted"), std::string::npos)
          << first.err;
      EXPECT_EQ(Records().back().value("error", "").find("may have been created: "), 0u);
    }
    const auto second = Batch();
    EXPECT_EQ(service.Submissions(), c.sent_by_second) << second.err;
    if (c.statuses == kUnknown) {
      EXPECT_NE(second.err.find("\"a\" may have been submitted"), std::string::npos)
          << second.err;
    }
  }
}

TEST_F(SubmissionOutcomes, ASubmissionThatCouldNotBeSentIsSentByTheNextRun) {
  // The spec names an endpoint where nothing listens.
  std::string closed;
  {
    FaultyService gone({});
    closed = gone.URL();
  }
  auto server = RawHttpServer::KeepingAlive([&](std::size_t, const std::string& request) -> RawReply {
    if (request.starts_with("GET " + std::string(kSpecPath))) {
      return {Answer(200, SpecBody(closed)), true};
    }
    return {"", false};
  });
  env_->vars["LUMORA_MODELS_URL"] = server->URL();
  env_->vars["LUMORA_GENERATION_URL"] = server->URL();
  WriteFile(env_->home() / ".config/lumora/config.yml", "api_key: k-123456789\n");
  WriteFile(env_->home() / "in.jsonl",
            R"({"id":"a","model":"kling_v2_6_i2v","params":{"prompt":"x"}})"
            "\n");
  const auto first = Batch();
  EXPECT_EQ(first.exit_status, 1) << first.err;
  EXPECT_EQ(Statuses(), std::vector<std::string>{"not_sent"});
  EXPECT_NE(first.err.find("line 1: \"a\" was not sent ("), std::string::npos) << first.err;
  EXPECT_NE(first.err.find(", 1 not sent;"), std::string::npos) << first.err;

  // Now the endpoint answers: the line goes without any flag.
  FaultyService service({});
  Point(service);
  const auto second = Batch();
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(service.Submissions(), 1);
  EXPECT_EQ(Statuses().back(), "succeeded");
}

// libcurl would send a POST again by itself when the kept-alive connection it
// reused closes without an answer; the task would then exist twice.
TEST_F(SubmissionOutcomes, RunSendsASubmissionOnceAndSaysTheTaskMayExist) {
  FaultyService service({Fault::kEmptyReply});
  Point(service);
  const auto run = env_->Run({"run", "kling_v2_6_i2v", "--param", "prompt=x"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(service.Submissions(), 1);
  EXPECT_NE(run.err.find("the request was sent, so the task may have been created"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Hint: Before running again, look for it with: lumora task list "
                         "--refresh"),
            std::string::npos)
      << run.err;
}

// A server that holds a submission: Ctrl-C ends the run within two seconds,
// and the line is named as may-have-been-submitted, never as failed.
TEST_F(SubmissionOutcomes, CtrlCAbandonsAHeldSubmissionAsUnknownAndEndsPromptly) {
  std::atomic<bool> release{false};
  std::string url;
  auto server = RawHttpServer::KeepingAlive([&](std::size_t, const std::string& request) -> RawReply {
    if (request.starts_with("GET ")) return {Answer(200, SpecBody(url)), true};
    for (int i = 0; i < 200 && !release; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {"", false};
  });
  url = server->URL();
  env_->vars["LUMORA_MODELS_URL"] = url;
  env_->vars["LUMORA_GENERATION_URL"] = url;
  WriteFile(env_->home() / ".config/lumora/config.yml", "api_key: k-123456789\n");
  WriteFile(env_->home() / "in.jsonl",
            R"({"id":"a","model":"kling_v2_6_i2v","params":{"prompt":"x"}})"
            "\n");
  ProcessSpec spec = env_->Spec({"batch", (env_->home() / "in.jsonl").string()});
  std::thread interrupter;
  std::chrono::steady_clock::time_point signalled;
  spec.on_start = [&](pid_t pid) {
    interrupter = std::thread([&, pid] {
      // Until the submission is on record as sent.
      for (int i = 0; i < 200; ++i) {
        if (ReadFile(env_->home() / "in.jsonl.results.jsonl").find("submitting") !=
            std::string::npos) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      signalled = std::chrono::steady_clock::now();
      ::kill(pid, SIGINT);
    });
  };
  const auto stopped = RunProcess(spec);
  const auto took = std::chrono::steady_clock::now() - signalled;
  interrupter.join();
  release = true;
  EXPECT_EQ(stopped.exit_status, 130) << stopped.err;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_NE(stopped.err.find("line 1: \"a\" may have been submitted"), std::string::npos)
      << stopped.err;
  EXPECT_NE(stopped.err.find("Stopped: 0 tasks are still running on the service, 1 may have "
                             "been submitted; run the same command again to collect them.\n"),
            std::string::npos)
      << stopped.err;
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"submitting", "submitting"}));
}


// The service that the odd Retry-After values and the held journal lock meet:
// a fake service with a spec, submissions, and polls as each test needs.
class PausesAndLocks : public GenerationCommand {
 protected:
  void ServeSpec() {
    server_.On("GET", kSpecPath, Reply{200, SpecBody(server_.URL())});
  }
  void WriteLine() {
    StoreAPIKey("k-123456789");
    WriteFile(env_.home() / "in.jsonl",
              R"({"id":"a","model":"kling_v2_6_i2v","params":{"prompt":"x"}})"
              "\n");
  }
};

// A Retry-After of zero, in the past, unreadable or absurd pauses as the
// normal backoff does, at least a second; a huge one never overflows into no
// pause at all.
TEST_F(PausesAndLocks, OddRetryAfterValuesStillPauseAtLeastASecond) {
  ServeSpec();
  WriteLine();
  for (const std::string value : {"0", "Thu, 01 Jan 1970 00:00:00 GMT", "soon", "9223372037",
                                   "9223372036854775807", "-5"}) {
    SCOPED_TRACE(value);
    server_.ClearRequests();
    fs::remove(env_.home() / "in.jsonl.results.jsonl");
    std::atomic<int> refused{0};
    server_.On("POST", kSubmitPath, [&](const RecordedRequest&) {
      // Refused twice, then created.
      if (refused++ < 2) {
        Reply busy{429, R"({"message":"slow down"})"};
        busy.headers.push_back({"Retry-After", value});
        return busy;
      }
      return Reply{200, R"({"id":"t1","status":"completed","output":[]})"};
    });
    server_.On("GET", std::string(kSubmitPath) + "/task/t1",
               Reply{200, R"({"id":"t1","status":"completed","output":[]})"});
    const auto started = std::chrono::steady_clock::now();
    const auto run = env_.Run({"batch", (env_.home() / "in.jsonl").string(), "--poll-interval", "1"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(refused.load(), 3);
    EXPECT_GE(took, std::chrono::seconds(2)) << "two pauses of at least a second each";
  }
}

// --timeout bounds every wait, a Retry-After of the session's retries too.
TEST_F(PausesAndLocks, ALongRetryAfterOnAPollEndsAtTheDeadline) {
  ServeSpec();
  StoreAPIKey("k-123456789");
  server_.On("POST", kSubmitPath, Reply{200, R"({"id":"t1","status":"queued"})"});
  Reply busy{429, R"({"message":"slow down"})"};
  busy.headers.push_back({"Retry-After", "1000"});
  server_.On("GET", std::string(kSubmitPath) + "/task/t1", busy);
  env_.vars["LUMORA_MAX_RETRIES"] = "5";
  const auto started = std::chrono::steady_clock::now();
  const auto run = env_.Run({"run", "kling_v2_6_i2v", "--param", "prompt=x", "--timeout", "3"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_EQ(run.err.find("warning: polling failed"), run.err.rfind("warning: polling failed"))
      << "one Retry-After is not waited past the deadline: " << run.err;
  EXPECT_NE(run.err.find("Error: task t1 timed out waiting for result"), std::string::npos)
      << run.err;
  EXPECT_LT(took, std::chrono::seconds(8));
}

// Another process holding the journal never holds back the task ID the user
// paid for, and never for long.
TEST_F(PausesAndLocks, AHeldJournalLockNeitherDelaysTheTaskIDNorStallsTheCommand) {
  ServeSpec();
  StoreAPIKey("k-123456789");
  server_.On("POST", kSubmitPath, Reply{200, R"({"id":"t1","status":"queued"})"});
  const fs::path state = env_.home() / ".local/state/lumora";
  fs::create_directories(state);
  WriteFile(state / "tasks.jsonl", "");
  const int held = ::open(state.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ProcessSpec spec = env_.Spec({"run", "kling_v2_6_i2v", "--param", "prompt=x", "--no-wait"});
  const auto started = std::chrono::steady_clock::now();
  const auto run = RunProcess(spec);
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(held);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "t1\n");
  EXPECT_NE(run.err.find("warning: task journal not updated: lock " + state.string() +
                         ": held by another process for 2000 ms"),
            std::string::npos)
      << run.err;
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

}  // namespace
}  // namespace lumora::testing
