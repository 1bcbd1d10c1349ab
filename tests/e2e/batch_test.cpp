/*
 * End-to-end tests of `lumora batch` run as a child process against a separate emulator process
 * that can be slowed down, rate-limited or made to take time per task. Each test first calls
 * StartBusy, which starts the emulator with its flags, points a command environment at it and logs
 * in; WriteInput, RunBatch, Counts and CreatedByPrompt all dereference env_ or emulator_, so they
 * need that call first. A test writes a JSONL task file into the HOME, runs batch, and checks
 * three things that must agree: the final records printed on stdout, the results file (input path
 * plus ".results.jsonl" unless --results names one) that holds one status record per event for
 * each id, and what the emulator reports through its counts endpoint and its state files. Reruns
 * of the same command on the same results file are the resume path that many tests drive after a
 * kill, a Ctrl-C, a torn record or a budget stop.
 */
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "end_to_end.hpp"
#include "money/decimal.hpp"
#include "support/sanitized.hpp"

namespace lumora::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Tail of the message printed after SIGINT; tests prepend "Stopped: N" where N is the number of
// tasks left running, e.g. "Stopped: 2" after two submissions.
const std::string kStopped =
    " tasks are still running on the service; run the same command again to collect them.\n";

// `lumora batch` against an emulator that can be slow, rate-limited or failing.
class Batch : public EndToEnd {
 protected:
  // Replaces any earlier emulator and environment. "--auto-approve" is put ahead of the caller's
  // flags, so every emulator in this file gets it.
  void StartBusy(std::vector<std::string> flags) {
    flags.insert(flags.begin(), "--auto-approve");
    emulator_ = std::make_unique<EmulatorProcess>(flags);
    env_ = PointedAtEmulator();
    LogIn(*env_);
  }

  // Writes the task file into the HOME and returns its path.
  fs::path WriteInput(const std::string& name, const std::vector<std::string>& lines) const {
    // Every line gets its own newline, so an empty string stays a blank line: {"# nothing", ""}
    // becomes "# nothing\n\n", which the comments-only test relies on.
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    const fs::path path = env_->home() / name;
    WriteFile(path, text);
    return path;
  }

  // `n` lines for the emulator's video model, prompts p0, p1, ...
  static std::vector<std::string> VideoLines(int n) {
    // For n = 2 the ids are v0, v1 and the prompts p0, p1; the prompt is what CreatedByPrompt
    // counts by, so it tells the tasks apart on the emulator side.
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) {
      lines.push_back(R"({"id":"v)" + std::to_string(i) +
                      R"(","model":"seedance_2_0","params":{"prompt":"p)" + std::to_string(i) +
                      R"(","duration":5}})");
    }
    return lines;
  }

  ProcessResult RunBatch(std::vector<std::string> args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(90)) const {
    // "batch" is prepended here, so args must not contain it; tests that run env_->Spec directly
    // pass "batch" themselves. When the timeout is up the process is killed, which the random-kill
    // test uses on purpose.
    args.insert(args.begin(), "batch");
    ProcessSpec spec = env_->Spec(args);
    spec.timeout = timeout;
    return RunProcess(spec);
  }

  // How many tasks the emulator created for each prompt: those of its
  // snapshot (state.json) and those appended to its log since (state.log).
  std::map<std::string, int> CreatedByPrompt() const {
    // Keyed by task ID so a task seen in both the snapshot and the log counts once, its later
    // entry winning; only after that are prompts counted, so two distinct task IDs with the same
    // prompt give a count of 2.
    std::map<std::string, std::string> prompts;  // task ID -> prompt
    const auto take = [&](const json& task) {
      prompts[task.value("id", "")] = task["params"].value("prompt", "");
    };
    const std::string snapshot = ReadFile(emulator_->state_dir() / "state.json");
    // An empty snapshot is skipped because json::parse throws on an empty string.
    if (!snapshot.empty()) {
      for (const auto& task : json::parse(snapshot)["tasks"]) take(task);
    }
    std::istringstream log(ReadFile(emulator_->state_dir() / "state.log"));
    // Each log line is one JSON change; only changes carrying a "task" object add a task, others
    // are read and dropped.
    for (std::string line; std::getline(log, line);) {
      const json change = json::parse(line);
      if (change.contains("task")) take(change["task"]);
    }
    std::map<std::string, int> counts;
    for (const auto& [id, prompt] : prompts) ++counts[prompt];
    return counts;
  }

  // Parses the emulator's counts endpoint; the keys used in this file are "created",
  // "rate_limited" and "images_at_once".
  json Counts() const { return json::parse(Fetch(emulator_->address() + "/emulator/counts")); }

  // Runs lumora with `args` and sends it SIGINT once `results` records
  // `submitted` tasks as submitted.
  ProcessResult RunInterrupted(const std::vector<std::string>& args, const fs::path& results,
                               int submitted) const {
    ProcessSpec spec = env_->Spec(args);
    spec.timeout = std::chrono::seconds(60);
    // Assigned inside on_start, so it is only joinable if the process actually started; the EXPECT
    // below records when it did not.
    std::thread interrupter;
    spec.on_start = [&](pid_t pid) {
      // The thread copies pid, results and submitted, and polls at most 300 times 50 ms, about 15
      // seconds; SIGINT is sent when enough "submitted" records are seen or when the polling runs
      // out, whichever comes first.
      interrupter = std::thread([pid, results, submitted] {
        for (int i = 0; i < 300; ++i) {
          int seen = 0;
          for (const auto& line : Lines(ReadFile(results))) {
            // A line counts once however many times the word appears; records are one per line, so
            // this counts "submitted" records.
            if (line.find("\"submitted\"") != std::string::npos) ++seen;
          }
          if (seen >= submitted) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGINT);
      });
    };
    // RunProcess returns only after the child ends, and the thread is joined after it; joining
    // before would wait for a signal that is sent to a running child.
    auto result = RunProcess(spec);
    EXPECT_TRUE(interrupter.joinable());
    if (interrupter.joinable()) interrupter.join();
    return result;
  }

  static std::vector<json> Records(const std::string& text) {
    std::vector<json> records;
    // Every line must be JSON: json::parse throws on a torn or foreign line, so callers only use
    // it on files expected to be whole.
    for (const auto& line : Lines(text)) records.push_back(json::parse(line));
    return records;
  }

  // The last status recorded for each id.
  static std::map<std::string, std::string> LastStatus(const fs::path& results) {
    // Later records overwrite earlier ones: v0 recorded as submitting, submitted, then succeeded
    // maps to "succeeded".
    std::map<std::string, std::string> last;
    for (const auto& record : Records(ReadFile(results))) {
      last[record["id"]] = record["status"];
    }
    return last;
  }
};

TEST_F(Batch, AllLinesSucceedWithRecordsInOrderAndSavedFilesThenARerunSendsNothing) {
  StartBusy({"--task-seconds", "1"});
  // Five physical lines hold three tasks: the comment and blank lines are skipped, and the line
  // without an id takes "line-4" from its physical line number, not its place among the tasks.
  const auto input = WriteInput(
      "shots.jsonl",
      {"# three shots", R"({"id":"cat","model":"seedance_2_0","params":{"prompt":"a cat"}})", "",
       R"({"model":"spark_dance_v2_0","params":{"prompt":"a dog","duration":5}})",
       R"({"id":"pic","model":"gpt-image-2","params":{"prompt":"a blue cat"}})"});
  const fs::path save = env_->home() / "out";
  const auto run = RunBatch(
      {input.string(), "--save", save.string(), "--poll-interval", "1", "--concurrency", "2"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

  const auto finals = Records(run.out);
  ASSERT_EQ(finals.size(), 3u) << run.out;
  std::map<std::string, json> by_id;
  for (const auto& record : finals) by_id[record["id"]] = record;
  ASSERT_TRUE(by_id.contains("cat") && by_id.contains("line-4") && by_id.contains("pic"))
      << run.out;
  for (const auto& [id, record] : by_id) {
    EXPECT_EQ(record["status"], "succeeded") << record;
    ASSERT_EQ(record["saved"].size(), 1u) << record;
    const std::string saved = record["saved"][0];
    // rfind with position 0 is a prefix test: the saved path must lie inside the --save folder.
    EXPECT_EQ(saved.rfind(save.string() + "/", 0), 0u) << saved;
    const std::string data = ReadFile(saved);
    // Either a GIF or a PNG signature is accepted, whichever kind of output the line's model
    // yields.
    EXPECT_TRUE(data.rfind("GIF89a", 0) == 0 || data.rfind("\x89PNG", 0) == 0) << saved;
  }
  EXPECT_EQ(by_id["line-4"]["line"], 4);
  EXPECT_EQ(by_id["cat"]["outputs"].size(), 1u);
  EXPECT_EQ(by_id["cat"].value("task_id", "").rfind("task_", 0), 0u);

  // Each task line: submitting, submitted with the task ID, then succeeded.
  const fs::path results = input.string() + ".results.jsonl";
  std::map<std::string, std::vector<std::string>> events;
  // Each "submitted" record must carry the same task ID as the line's final stdout record.
  for (const auto& record : Records(ReadFile(results))) {
    events[record["id"]].push_back(record["status"]);
    if (record["status"] == "submitted") {
      EXPECT_EQ(record["task_id"], by_id[record["id"]]["task_id"]);
    }
  }
  const std::vector<std::string> task_events = {"submitting", "submitted", "succeeded"};
  EXPECT_EQ(events["cat"], task_events);
  EXPECT_EQ(events["line-4"], task_events);
  // The image line has no "submitted" step: it answers without a task, so it goes straight from
  // submitting to succeeded.
  EXPECT_EQ(events["pic"], (std::vector<std::string>{"submitting", "succeeded"}));
  EXPECT_NE(run.err.find("Summary: 3 succeeded, 0 failed, 0 timed out, 0 invalid"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("results: " + results.string()), std::string::npos) << run.err;

  // The rerun prints no records and creates nothing; "created" stays 2 because only the two task
  // lines ever created tasks, the image line having none.
  const auto again = RunBatch({input.string(), "--save", save.string()});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("3 finished earlier"), std::string::npos) << again.err;
  EXPECT_EQ(Counts()["created"], 2);
}

// Image lines answer without a task, but still run side by side, as many at
// once as the concurrency allows; each picture is saved, or uploaded and
// named by its CDN address.
TEST_F(Batch, ImageLinesRunConcurrentlyWithinTheLimit) {
  StartBusy({"--image-seconds", "0.5"});
  // Both modes run against the same emulator, so "images_at_once" checked after the loop is the
  // peak over both passes of six lines at concurrency 3.
  for (const bool saving : {true, false}) {
    SCOPED_TRACE(saving ? "--save" : "uploaded");
    const std::string name = saving ? "saved" : "uploaded";
    std::vector<std::string> lines;
    for (int i = 0; i < 6; ++i) {
      lines.push_back(R"({"id":"i)" + std::to_string(i) +
                      R"(","model":"gpt-image-2","params":{"prompt":")" + name + " " +
                      std::to_string(i) + R"("}})");
    }
    const auto input = WriteInput(name + ".jsonl", lines);
    const fs::path save = env_->home() / name;
    std::vector<std::string> args = {input.string(), "--concurrency", "3"};
    // Without --save the outputs are CDN addresses under the emulator's /cdn/assets/ path, fetched
    // below to check they serve a PNG.
    if (saving) args.insert(args.end(), {"--save", save.string()});
    const auto run = RunBatch(args);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const auto finals = Records(run.out);
    ASSERT_EQ(finals.size(), 6u) << run.out;
    for (const auto& record : finals) {
      EXPECT_EQ(record["status"], "succeeded") << record;
      if (saving) {
        ASSERT_EQ(record["saved"].size(), 1u) << record;
        EXPECT_EQ(ReadFile(record["saved"][0].get<std::string>()).rfind("\x89PNG", 0), 0u)
            << record;
      } else {
        ASSERT_EQ(record["outputs"].size(), 1u) << record;
        const std::string url = record["outputs"][0];
        EXPECT_EQ(url.rfind(emulator_->address() + "/cdn/assets/", 0), 0u) << url;
        EXPECT_EQ(Fetch(url).rfind("\x89PNG", 0), 0u) << url;
      }
    }
  }
  EXPECT_EQ(Counts()["images_at_once"], 3);
}

TEST_F(Batch, AnInvalidLineBlocksEverythingUnlessSkipped) {
  StartBusy({"--task-seconds", "0"});
  const auto input = WriteInput(
      "mixed.jsonl",
      {R"({"id":"ok","model":"seedance_2_0","params":{"prompt":"fine"}})",
       R"({"id":"bad","model":"seedance_2_0","params":{"prompt":"x","duration":"long"}})",
       "not json", R"({"id":"ok","model":"seedance_2_0","params":{"prompt":"again"}})",
       R"({"id":"ghost","model":"no_such_model","params":{"prompt":"x"}})",
       R"({"id":"nop","model":"seedance_2_0"})"});
  // Without --skip-invalid one bad line stops the whole file: nothing is submitted and the results
  // file is not even created.
  const auto blocked = RunBatch({input.string(), "--poll-interval", "1"});
  EXPECT_EQ(blocked.exit_status, 1);
  EXPECT_EQ(blocked.out, "");
  for (const std::string expected : {
           "line 2: invalid value for parameter \"duration\"",
           "line 3: not valid JSON: ",
           "line 4: duplicate id \"ok\" (also on line 1)",
           "line 5: model \"no_such_model\" not found",
           "line 6: missing required parameter",
           "Error: 5 lines are invalid; nothing was submitted",
       }) {
    EXPECT_NE(blocked.err.find(expected), std::string::npos) << expected << "\n" << blocked.err;
  }
  EXPECT_EQ(Counts()["created"], 0);
  const fs::path results = input.string() + ".results.jsonl";
  EXPECT_FALSE(fs::exists(results));

  const auto skipped = RunBatch({input.string(), "--poll-interval", "1", "--skip-invalid"});
  EXPECT_EQ(skipped.exit_status, 1) << skipped.err;
  const auto last = LastStatus(results);
  EXPECT_EQ(last.at("ok"), "succeeded");
  EXPECT_EQ(last.at("bad"), "invalid");
  EXPECT_EQ(last.at("line-3"), "invalid");
  EXPECT_EQ(last.at("ghost"), "invalid");
  EXPECT_EQ(Counts()["created"], 1);
  EXPECT_NE(skipped.err.find("Summary: 1 succeeded, 0 failed, 0 timed out, 5 invalid"),
            std::string::npos)
      << skipped.err;
}

TEST_F(Batch, RefusesToStartWhenItsFilesAreWrong) {
  StartBusy({"--task-seconds", "0"});
  const auto input = WriteInput("a.jsonl", VideoLines(2));
  // A results file holding an id that the input lacks is refused, so a results file from another
  // batch is never mixed in.
  const auto other = WriteInput("other.results.jsonl",
                                {R"({"id":"zzz","line":1,"status":"submitted","task_id":"t"})"});
  fs::create_directory(env_->home() / "dir.jsonl");
  const struct {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string error;
  } cases[] = {
      {{input.string(), "--results", other.string()},
       "",
       "holds ids that are not in the input: \"zzz\""},
      {{input.string(), "--results", (env_->home() / "dir.jsonl").string()}, "", "is a directory"},
      {{"-"}, VideoLines(1)[0], "--results is required"},
      {{input.string(), "--results", input.string()}, "", "must not be the input"},
      {{input.string(), "--concurrency", "0"}, "", "--concurrency must be from 1 to 1000"},
  };
  // env_->Run is used directly so the "-" case can feed its line on standard input; every case
  // must fail with exit 1 before any task is created.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = env_->Run(args, c.stdin_text);
    EXPECT_EQ(run.exit_status, 1) << c.error;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << c.error << "\n" << run.err;
  }
  EXPECT_EQ(Counts()["created"], 0);
}

TEST_F(Batch, StandardInputWithADryRunSendsAndWritesNothing) {
  StartBusy({"--task-seconds", "0"});
  const fs::path results = env_->home() / "r.jsonl";
  const auto lines = VideoLines(2);
  // --dry-run goes before "batch" as a global flag. The expected line shows the request as it
  // would be sent: seedance_2_0 in the line appears as spark_dance_v2_0 in the URL and body, with
  // params keys in sorted order.
  const auto run = env_->Run({"--dry-run", "batch", "-", "--results", results.string()},
                             lines[0] + "\n" + lines[1] + "\n");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(
      run.err.find(
          "[dry-run] line 1 (v0): POST " + emulator_->address() +
          "/model/v1/generation/spark_dance_v2_0 "
          R"({"model":"spark_dance_v2_0","input":[{"params":{"duration":5,"prompt":"p0"}}]})"),
      std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("[dry-run] 2 to submit, 0 to collect"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(results));
  EXPECT_EQ(Counts()["created"], 0);
}

TEST_F(Batch, ARateLimitStormEndsWithEveryLineSubmittedExactlyOnce) {
  // The emulator refuses requests over its rate limit; eight lines at concurrency 8 ensure
  // refusals happen, which "rate_limited" > 0 confirms.
  StartBusy({"--task-seconds", "0", "--rate-limit", "30"});
  const auto input = WriteInput("storm.jsonl", VideoLines(8));
  const auto run = RunBatch({input.string(), "--concurrency", "8", "--poll-interval", "1"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(Records(run.out).size(), 8u);
  const auto created = CreatedByPrompt();
  ASSERT_EQ(created.size(), 8u);
  // A count of 1 for each of the eight prompts shows that retrying after a refusal never created a
  // second task for the same line.
  for (const auto& [prompt, count] : created) EXPECT_EQ(count, 1) << prompt;
  const json counts = Counts();
  EXPECT_EQ(counts["created"], 8);
  EXPECT_GT(counts["rate_limited"].get<int>(), 0);
}

TEST_F(Batch, KilledAtRandomPointsThenResumedEveryLineIsSubmittedAtMostOnceAndFinishes) {
  StartBusy({"--task-seconds", "1", "--latency", "20"});
  const int kTrials = 20;
  const int kLines = 4;
  // Seeded from random_device, so kill points differ on each run; a failure shows its trial
  // through SCOPED_TRACE but is not replayed by the same seed.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(30, 1300);
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // Each trial has its own file and prompts, so that the server's counts
    // tell its tasks apart.
    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i) {
      lines.push_back(R"({"id":"v)" + std::to_string(i) +
                      R"(","model":"seedance_2_0","params":{"prompt":"t)" + std::to_string(trial) +
                      "p" + std::to_string(i) + R"(","duration":5}})");
    }
    const auto input = WriteInput("kill" + std::to_string(trial) + ".jsonl", lines);
    const std::vector<std::string> args = {input.string(), "--concurrency", "3",
                                           "--poll-interval", "1"};
    // The first run is killed after 30 to 1300 ms, anywhere from before the first submission to
    // well into polling; its result is discarded.
    RunBatch(args, std::chrono::milliseconds(delay_ms(random)));  // SIGKILL when time is up
    const auto last = RunBatch(args);
    // A line caught between its submission and its record may have been
    // created: it is reported and left alone, never sent twice.
    const auto statuses = LastStatus(input.string() + ".results.jsonl");
    const auto created = CreatedByPrompt();
    int unknown = 0;
    for (int i = 0; i < kLines; ++i) {
      const std::string id = "v" + std::to_string(i);
      const std::string prompt = "t" + std::to_string(trial) + "p" + std::to_string(i);
      // A prompt the emulator never saw counts 0, which is allowed only for a line whose last
      // record is "submitting".
      const int count = created.contains(prompt) ? created.at(prompt) : 0;
      EXPECT_LE(count, 1) << id;
      // A line whose last record is "submitting" may or may not have a task on the service; the
      // resumed run must name it and leave it, and any such line makes the exit status 1.
      if (statuses.contains(id) && statuses.at(id) == "submitting") {
        ++unknown;
        EXPECT_NE(last.err.find("\"" + id + "\" may have been submitted"), std::string::npos)
            << last.err;
      } else {
        // Every other line must have exactly one task and have finished, whether it was submitted
        // before the kill or by the resumed run.
        EXPECT_EQ(count, 1) << id;
        ASSERT_TRUE(statuses.contains(id)) << id;
        EXPECT_EQ(statuses.at(id), "succeeded") << id;
      }
    }
    EXPECT_EQ(last.exit_status, unknown == 0 ? 0 : 1) << last.err;
  }
}

TEST_F(Batch, CtrlCStopsSubmittingAndTheSameCommandCollectsTheRest) {
  // Four seconds per task keeps the first two tasks running when SIGINT arrives; at concurrency 2
  // the third line is still waiting.
  StartBusy({"--task-seconds", "4"});
  const auto input = WriteInput("stop.jsonl", VideoLines(3));
  const fs::path results = input.string() + ".results.jsonl";
  const auto stopped = RunInterrupted(
      {"batch", input.string(), "--concurrency", "2", "--poll-interval", "1"}, results, 2);
  // 130 is the exit status for a run stopped by SIGINT, and only the two submitted tasks exist on
  // the service.
  EXPECT_EQ(stopped.exit_status, 130) << stopped.err;
  EXPECT_NE(stopped.err.find("Stopped: 2" + kStopped), std::string::npos) << stopped.err;
  EXPECT_EQ(Counts()["created"], 2);

  // The same command, rerun, collects the two running tasks and submits the third: three records
  // and three created in all.
  const auto resumed = RunBatch({input.string(), "--concurrency", "2", "--poll-interval", "1"});
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  EXPECT_EQ(Records(resumed.out).size(), 3u);
  EXPECT_EQ(Counts()["created"], 3);
  for (const auto& [id, status] : LastStatus(results)) EXPECT_EQ(status, "succeeded") << id;
}

// Saving a download must not take Ctrl-C away from the batch: it still winds
// down, says how to go on, and leaves no temporary file in the folder.
TEST_F(Batch, CtrlCAfterSavedOutputsStillStopsCleanly) {
  StartBusy({"--task-seconds", "1"});
  const auto input = WriteInput("saved.jsonl", VideoLines(3));
  const fs::path results = input.string() + ".results.jsonl";
  const fs::path save = env_->home() / "out";
  const std::vector<std::string> args = {"batch",         input.string(), "--concurrency",
                                         "1",             "--save",       save.string(),
                                         "--poll-interval", "1"};
  // One at a time: the second task is submitted once the first is saved.
  const auto stopped = RunInterrupted(args, results, 2);
  EXPECT_EQ(stopped.exit_status, 130) << stopped.err;
  EXPECT_NE(stopped.err.find("Stopped: 1" + kStopped), std::string::npos) << stopped.err;
  EXPECT_EQ(LastStatus(results)["v0"], "succeeded");
  std::vector<std::string> names;
  // Exactly one file, and its name must not start with a dot, so no hidden temporary download is
  // left beside v0's output.
  for (const auto& entry : fs::directory_iterator(save)) {
    names.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_FALSE(names[0].starts_with(".")) << names[0];

  // RunProcess is used instead of RunBatch because args already starts with "batch".
  ProcessSpec again = env_->Spec(args);
  again.timeout = std::chrono::seconds(60);
  const auto resumed = RunProcess(again);
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  EXPECT_EQ(Counts()["created"], 3);
  for (const auto& [id, status] : LastStatus(results)) EXPECT_EQ(status, "succeeded") << id;
  EXPECT_EQ(std::distance(fs::directory_iterator(save), fs::directory_iterator()), 3);
}

TEST_F(Batch, ATornLastRecordIsIgnoredWithAWarningWhileAnyOtherBadLineStopsTheRun) {
  StartBusy({"--task-seconds", "0"});
  const auto input = WriteInput("torn.jsonl", VideoLines(2));
  const fs::path results = input.string() + ".results.jsonl";
  // An earlier run finished v1, created v0's task, then died writing its next record.
  const auto first = RunBatch({input.string(), "--poll-interval", "1"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  std::string kept;
  int kept_lines = 0;
  // Drops v0's "succeeded" record, so the file looks as if the run died right after recording v0's
  // task; kept_lines counts the lines kept, so the torn one is line kept_lines + 1.
  for (const auto& line : Lines(ReadFile(results))) {
    if (line.find("\"v0\"") != std::string::npos && line.find("succeeded") != std::string::npos) {
      continue;
    }
    kept += line + "\n";
    ++kept_lines;
  }
  // The appended fragment has no closing brace and no newline, like a write cut short.
  WriteFile(results, kept + R"({"id":"v0","line":1,"stat)");
  const auto resumed = RunBatch({input.string(), "--poll-interval", "1"});
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("warning: " + results.string() + " line " +
                             std::to_string(kept_lines + 1) + ": an incomplete last record"),
            std::string::npos)
      << resumed.err;
  // Still 2: v0's task ID was on record, so the resumed run collects that task instead of creating
  // another.
  EXPECT_EQ(Counts()["created"], 2);
  // The file must still start with the kept records; the torn tail is not treated as part of them.
  EXPECT_EQ(ReadFile(results).rfind(kept, 0), 0u);
  EXPECT_EQ(LastStatus(results).at("v0"), "succeeded");
  EXPECT_EQ(Records(resumed.out).size(), 1u);

  // A bad first line is not a torn last record, so the run is refused and the file is left byte
  // for byte as it was.
  const std::string broken = "garbage\n" + ReadFile(results);
  WriteFile(results, broken);
  const auto refused = RunBatch({input.string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find(results.string() + " line 1: not valid JSON"), std::string::npos)
      << refused.err;
  EXPECT_EQ(ReadFile(results), broken);
}

TEST_F(Batch, ADryRunOfAHundredThousandLinesStaysSmall) {
  StartBusy({"--task-seconds", "0"});
  std::string text;
  for (int i = 0; i < 100'000; ++i) {
    text += R"({"model":"seedance_2_0","params":{"prompt":"shot )" + std::to_string(i) +
            R"(","duration":5}})"
            "\n";
  }
  const fs::path input = env_->home() / "big.jsonl";
  WriteFile(input, text);
  // A 120-second timeout for 100,000 lines; the memory bound below is only checked when
  // kPeakMemoryIsMeaningful is set.
  const auto run = RunBatch({input.string(), "--dry-run"}, std::chrono::seconds(120));
  ASSERT_EQ(run.exit_status, 0) << run.err.substr(0, 2000);
  EXPECT_NE(run.err.find("[dry-run] 100000 to submit"), std::string::npos);
  if (kPeakMemoryIsMeaningful) {
    EXPECT_LT(run.max_rss_kb, 50 * 1024);
  }
}


// The number of lines whose last record carries a task ID, and whether all
// those IDs differ.
std::pair<std::size_t, bool> TaskIDs(const std::vector<json>& records) {
  // Only the last task_id per line is kept, so one line recorded as submitted and then succeeded
  // with the same ID counts once; if two lines end with the same ID, e.g. both "a", the set holds
  // 1 against 2 lines and the bool is false.
  std::map<std::string, std::string> by_id;
  for (const auto& record : records) {
    if (record.contains("task_id")) by_id[record["id"]] = record["task_id"];
  }
  std::set<std::string> distinct;
  for (const auto& [id, task] : by_id) distinct.insert(task);
  return {by_id.size(), distinct.size() == by_id.size()};
}

TEST_F(Batch, TwoRunsOnOneResultsFileNeverPayTwice) {
  StartBusy({"--task-seconds", "1", "--latency", "20"});
  const auto input = WriteInput("twice.jsonl", VideoLines(10));
  const fs::path results = input.string() + ".results.jsonl";
  const std::vector<std::string> args = {"batch", input.string(), "--poll-interval", "1"};
  // Each pass starts both runs at once, then 700 ms apart, so the second either collides at start
  // or arrives while the first is already submitting.
  for (const auto stagger : {std::chrono::milliseconds(0), std::chrono::milliseconds(700)}) {
    SCOPED_TRACE("staggered by " + std::to_string(stagger.count()) + " ms");
    // Removing the results file and reading "created" first lets each pass count only its own ten
    // tasks.
    fs::remove(results);
    const int before = Counts()["created"];
    ProcessResult first;
    std::thread racer([&] { first = RunProcess(env_->Spec(args)); });
    std::this_thread::sleep_for(stagger);
    const auto second = RunProcess(env_->Spec(args));
    racer.join();
    // One of them ran the batch; the other refused at once, before any request.
    const ProcessResult& loser = first.exit_status == 0 ? second : first;
    const ProcessResult& winner = first.exit_status == 0 ? first : second;
    EXPECT_EQ(winner.exit_status, 0) << winner.err;
    EXPECT_EQ(loser.exit_status, 1) << loser.err;
    // A prefix match at position 0: the refusal must be the very first thing the loser writes to
    // stderr.
    EXPECT_EQ(loser.err.rfind("Error: results file " + results.string() +
                                  " is in use by another lumora batch\n",
                              0),
              0u)
        << loser.err;
    EXPECT_EQ(Counts()["created"].get<int>() - before, 10);
    const auto [with_task, distinct] = TaskIDs(Records(ReadFile(results)));
    EXPECT_EQ(with_task, 10u);
    EXPECT_TRUE(distinct);
  }
}

// A thousand lines at once against a slow service: nothing is recorded as
// failed, nothing is created twice, and every task the service created is in
// the results file with its ID.
TEST_F(Batch, AThousandAtOnceAgainstASlowServiceLosesAndDoublesNothing) {
  StartBusy({"--task-seconds", "1", "--latency", "100", "--quiet"});
  const auto input = WriteInput("load.jsonl", VideoLines(1000));
  // Concurrency 1000 puts all lines in flight at once against 100 ms of added latency; the timeout
  // is raised to 240 seconds.
  const auto run = RunBatch({input.string(), "--concurrency", "1000", "--poll-interval", "2"},
                            std::chrono::seconds(240));
  EXPECT_EQ(run.exit_status, 0) << run.err.substr(0, 3000);
  const auto records = Records(ReadFile(input.string() + ".results.jsonl"));
  int failed = 0;
  for (const auto& record : records) failed += record["status"] == "failed" ? 1 : 0;
  EXPECT_EQ(failed, 0);
  const int created = Counts()["created"];
  EXPECT_EQ(created, 1000);
  const auto [with_task, distinct] = TaskIDs(records);
  // Every task the service created must appear in the results file with its ID, and no two lines
  // may share one.
  EXPECT_EQ(static_cast<int>(with_task), created);
  EXPECT_TRUE(distinct);
}

TEST_F(Batch, CtrlCDuringARateLimitPauseThenAPlainResumeCreatesEveryLineOnce) {
  StartBusy({"--task-seconds", "0", "--rate-limit", "6"});
  const auto input = WriteInput("pause.jsonl", VideoLines(4));
  const fs::path results = input.string() + ".results.jsonl";
  const std::vector<std::string> args = {"batch", input.string(), "--concurrency", "4",
                                         "--poll-interval", "1"};
  // Stopped once a refusal is on record: the pause is on.
  ProcessSpec spec = env_->Spec(args);
  std::thread interrupter;
  spec.on_start = [&](pid_t pid) {
    // Polls for a "refused" record up to 300 times 20 ms, about 6 seconds, then sends SIGINT
    // regardless; it captures by reference, which holds because it is joined before the test goes
    // on.
    interrupter = std::thread([&, pid] {
      for (int i = 0; i < 300; ++i) {
        if (ReadFile(results).find("\"refused\"") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(pid, SIGINT);
    });
  };
  const auto stopped = RunProcess(spec);
  interrupter.join();
  EXPECT_EQ(stopped.exit_status, 130) << stopped.err;
  EXPECT_NE(stopped.err.find("lines the service refused are not submitted yet"), std::string::npos)
      << stopped.err;

  const auto resumed = RunBatch({input.string(), "--concurrency", "4", "--poll-interval", "1"},
                                std::chrono::seconds(120));
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  // Refused lines are known not to have been created, so the plain resume must not report any of
  // them as possibly submitted.
  EXPECT_EQ(resumed.err.find("may have been submitted"), std::string::npos) << resumed.err;
  EXPECT_EQ(Counts()["created"], 4);
  for (const auto& [id, status] : LastStatus(results)) EXPECT_EQ(status, "succeeded") << id;
}

TEST_F(Batch, InputFromAPipeOrStandardInputIsReadOnceAndRun) {
  StartBusy({"--task-seconds", "0"});
  const auto input = WriteInput("piped.jsonl", VideoLines(3));
  const fs::path results = env_->home() / "piped.results.jsonl";
  // An empty Spec is built only to learn the lumora executable path from argv[0].
  ProcessSpec spec = env_->Spec({});
  const std::string lumora = spec.argv.at(0);
  // bash process substitution hands batch a /dev/fd path to a pipe, so the input can be read only
  // once.
  spec.argv = {"bash", "-c",
               lumora + " batch <(cat " + input.string() + ") --results " + results.string() +
                   " --poll-interval 1"};
  const auto piped = RunProcess(spec);
  EXPECT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(Records(piped.out).size(), 3u);
  EXPECT_EQ(Counts()["created"], 3);

  // Without a results file named, a pipe is refused rather than run into
  // /dev/fd/63.results.jsonl.
  spec.argv = {"bash", "-c", lumora + " batch <(cat " + input.string() + ")"};
  const auto unnamed = RunProcess(spec);
  EXPECT_EQ(unnamed.exit_status, 1);
  EXPECT_NE(unnamed.err.find("--results is required when the tasks come from a pipe or a FIFO"),
            std::string::npos)
      << unnamed.err;

  const fs::path from_stdin = env_->home() / "stdin.results.jsonl";
  // Standard input with --results named runs like a file; "created" rises from 3 to 4 with this
  // one line.
  const auto piped_in = env_->Run(
      {"batch", "-", "--results", from_stdin.string(), "--poll-interval", "1"},
      ReadFile(WriteInput("stdin.jsonl", {R"({"id":"s","model":"seedance_2_0","params":{"prompt":"s","duration":5}})"})));
  EXPECT_EQ(piped_in.exit_status, 0) << piped_in.err;
  EXPECT_EQ(Counts()["created"], 4);

  // An input of comments only is no batch at all.
  const auto empty = RunBatch({WriteInput("empty.jsonl", {"# nothing", ""}).string()});
  EXPECT_EQ(empty.exit_status, 1);
  EXPECT_NE(empty.err.find("every line is blank or a comment"), std::string::npos) << empty.err;
}

TEST_F(Batch, TwentyThousandModelsAreLookedUpAFewAtATime) {
  StartBusy({"--task-seconds", "0", "--quiet"});
  std::vector<std::string> lines;
  // Every line names a different unknown model, so all 20,000 lines are invalid and nothing is
  // submitted.
  for (int i = 0; i < 20'000; ++i) {
    lines.push_back(R"({"model":"no_such_model_)" + std::to_string(i) +
                    R"(","params":{"prompt":"p"}})");
  }
  const auto input = WriteInput("models.jsonl", lines);
  const auto run =
      RunBatch({input.string(), "--concurrency", "50"}, std::chrono::seconds(180));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("20000 lines are invalid; nothing was submitted"), std::string::npos)
      << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  if (kPeakMemoryIsMeaningful) {
    EXPECT_LT(run.max_rss_kb, 50 * 1024);
  }
  EXPECT_EQ(Counts()["created"], 0);
}

TEST_F(Batch, ALocalFileInALineIsUploadedOnceAndAMissingOneStopsEverything) {
  StartBusy({"--task-seconds", "0"});
  WriteFile(env_->home() / "cat.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'x'));
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    // "@cat.png" names a local file relative to the working directory; "@@" in the prompt stands
    // for one literal "@", so "@@at 0" is sent as "@at 0".
    lines.push_back(R"({"id":"i)" + std::to_string(i) +
                    R"(","model":"seedance_2_0","params":{"prompt":"@@at )" + std::to_string(i) +
                    R"(","duration":5,"first_frame":"@cat.png"}})");
  }
  const auto input = WriteInput("files.jsonl", lines);
  ProcessSpec spec = env_->Spec({"batch", input.string(), "--poll-interval", "1"});
  // The HOME becomes the working directory so that "@cat.png" finds the file written above.
  spec.working_dir = env_->home();
  const auto run = RunProcess(spec);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(Counts()["created"], 3);
  const auto created = CreatedByPrompt();
  EXPECT_TRUE(created.contains("@at 0")) << "\"@@\" is sent with one literal @";
  int uploads = 0;
  // One entry in the emulator's assets folder for three lines that all name the same file: it is
  // uploaded once.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(emulator_->state_dir() / "assets")) {
    ++uploads;
  }
  EXPECT_EQ(uploads, 1) << "one file, one upload";

  lines.push_back(
      R"({"id":"gone","model":"seedance_2_0","params":{"prompt":"p","duration":5,"first_frame":"@missing.png"}})");
  const auto broken = WriteInput("missing.jsonl", lines);
  spec.argv = env_->Spec({"batch", broken.string()}).argv;
  const auto refused = RunProcess(spec);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("line 4: invalid value for parameter \"first_frame\""),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Counts()["created"], 3);
}

TEST_F(Batch, AResultsFileThatIsNotOneIsRefusedAndLeftAlone) {
  StartBusy({"--task-seconds", "0"});
  const auto input = WriteInput("own.jsonl", VideoLines(1));
  const std::string text = ReadFile(input);
  const fs::path foreign = env_->home() / "notes.txt";
  WriteFile(foreign, "my notes, no newline");
  const fs::path fifo = env_->home() / "pipe";
  // Opening a FIFO for reading can block, which is why these runs get a 20-second timeout and
  // check timed_out.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = env_->home() / "link.jsonl";
  // A link to the input names the same file under another path and must be refused like the input
  // itself.
  fs::create_symlink(input, link);
  struct Case {
    fs::path results;
    std::string error;
  };
  const Case cases[] = {
      {input, "the results file must not be the input file"},
      {link, "the results file must not be the input file"},
      {fifo, "not a regular file"},
      {foreign, "holds something other than batch records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.results.string());
    const auto run = RunBatch({input.string(), "--results", c.results.string()},
                              std::chrono::seconds(20));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  EXPECT_EQ(ReadFile(input), text);
  EXPECT_EQ(ReadFile(foreign), "my notes, no newline");
  EXPECT_EQ(Counts()["created"], 0);
}

TEST_F(Batch, AClosedStandardOutputStopsThePrintingNotTheBatch) {
  StartBusy({"--task-seconds", "0"});
  const auto input = WriteInput("head.jsonl", VideoLines(12));
  ProcessSpec spec = env_->Spec({});
  // head exits after one line and closes the pipe; the batch must still create and finish all 12
  // tasks, shown by the results file, not by stdout.
  spec.argv = {"bash", "-c",
               "set -o pipefail; " + env_->Spec({}).argv.at(0) + " batch " + input.string() +
                   " --concurrency 2 --poll-interval 1 | head -n1"};
  const auto run = RunProcess(spec);
  EXPECT_EQ(Lines(run.out).size(), 1u);
  EXPECT_EQ(Counts()["created"], 12);
  const auto statuses = LastStatus(input.string() + ".results.jsonl");
  ASSERT_EQ(statuses.size(), 12u);
  for (const auto& [id, status] : statuses) EXPECT_EQ(status, "succeeded") << id;
}

TEST_F(Batch, EveryCreatedTaskIsOnDiskBeforeTheNextSubmissionLeaves) {
  StartBusy({"--task-seconds", "1"});
  const int kLines = 6;
  const auto input = WriteInput("durable.jsonl", VideoLines(kLines));
  const fs::path results = fs::canonical(env_->home()) / "durable.results.jsonl";
  const fs::path log = env_->home() / "sync.log";
  // Two at a time: most submissions leave after earlier tasks were created.
  ProcessSpec spec = env_->Spec({"batch", input.string(), "--results", results.string(),
                                 "--concurrency", "2", "--poll-interval", "1"});
  // The preloaded library named by LUMORA_SYNC_ORDER_SHIM writes the W, S and P events to the log
  // given here, watching the results path set just below.
  spec.env["LD_PRELOAD"] = LUMORA_SYNC_ORDER_SHIM;
  spec.env["LUMORA_TEST_SYNC_LOG"] = log.string();
  spec.env["LUMORA_TEST_SYNC_WATCH"] = results.string();
  spec.timeout = std::chrono::seconds(90);
  const auto run = RunProcess(spec);
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(Counts()["created"], kLines);

  // W: a "submitted" record written; S: the results file synced; P: a POST sent.
  const auto events = Lines(ReadFile(log));
  ASSERT_EQ(std::count(events.begin(), events.end(), "W"), kLines) << ReadFile(log);
  ASSERT_EQ(std::count(events.begin(), events.end(), "P"), kLines) << ReadFile(log);
  // Walks the events in order: a W sets both flags, an S clears unsynced, and each P after the
  // first W is counted. For example W, P, S counts one early submission; W, S, P counts none.
  bool created = false;   // a task was created
  bool unsynced = false;  // a created task not yet known to be on disk
  int after_created = 0;  // submissions sent after a task was created
  int early = 0;          // of them, sent while a created task was not synced
  for (const auto& event : events) {
    if (event == "W") created = unsynced = true;
    if (event == "S") unsynced = false;
    if (event == "P" && created) {
      ++after_created;
      if (unsynced) ++early;
    }
  }
  EXPECT_EQ(early, 0) << "submissions sent before the task created before them was synced:\n"
                      << ReadFile(log);
  // Only the first two submissions left before any task existed.
  EXPECT_EQ(after_created, kLines - 2) << ReadFile(log);
}

TEST_F(Batch, RetryFailedSendsAFailedLineAgainAndNothingElseDoes) {
  StartBusy({"--task-seconds", "0"});
  const auto input = WriteInput("again.jsonl", VideoLines(2));
  const fs::path results = env_->home() / "again.jsonl.results.jsonl";
  // v0 ended as failed and v1 succeeded under task old1, so a plain rerun has nothing it may send.
  WriteFile(results,
            R"({"id":"v0","line":1,"status":"submitting"})"
            "\n"
            R"({"id":"v0","line":1,"status":"failed","error":"generation request failed: boom"})"
            "\n"
            R"({"id":"v1","line":2,"status":"succeeded","task_id":"old1","outputs":[]})"
            "\n");

  // Without --retry-failed the failed line is left alone: exit 1, no task created, v0 still
  // failed.
  const auto plain = RunBatch({input.string(), "--poll-interval", "1"});
  EXPECT_EQ(plain.exit_status, 1) << plain.out << plain.err;
  EXPECT_EQ(Counts()["created"], 0);
  EXPECT_EQ(LastStatus(results)["v0"], "failed");

  // --retry-failed creates exactly one task, v0's; v1 keeps its earlier success.
  const auto again = RunBatch({input.string(), "--retry-failed", "--poll-interval", "1"});
  ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
  EXPECT_EQ(Counts()["created"], 1);
  const auto last = LastStatus(results);
  EXPECT_EQ(last.at("v0"), "succeeded");
  EXPECT_EQ(last.at("v1"), "succeeded");
}

TEST_F(Batch, ALineThatCannotBeReadStillOwnsItsDefaultId) {
  StartBusy({"--task-seconds", "0"});
  const std::string valid = R"({"model":"seedance_2_0","params":{"prompt":"q","duration":5}})";
  const struct {
    const char* name;
    std::string bad;
  } cases[] = {
      {"not JSON", "{not json"},
      {"too long", std::string((std::size_t{1} << 20) + 10, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Line 2's default id is line-2; line 3 names it explicitly.
    const auto input =
        WriteInput(std::string("ids-") + (c.bad.size() > 100 ? "long" : "bad") + ".jsonl",
                   {VideoLines(1)[0], c.bad, R"({"id":"line-2",)" + valid.substr(1)});
    const auto run = RunBatch({input.string(), "--skip-invalid", "--poll-interval", "1"});
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("line 3: duplicate id \"line-2\" (also on line 2)"), std::string::npos)
        << run.err.substr(0, 2000);
    // Only line 1 ran; the id line-2 has the one invalid record of line 2.
    int line2_records = 0;
    for (const auto& record : Records(ReadFile(input.string() + ".results.jsonl"))) {
      if (record["id"] == "line-2") {
        ++line2_records;
        EXPECT_EQ(record["line"], 2) << record;
        EXPECT_EQ(record["status"], "invalid") << record;
      }
    }
    EXPECT_EQ(line2_records, 1);
  }
  EXPECT_EQ(Counts()["created"], 2);  // line 1 of each run
}

// Costs summed from the records of a results file.
std::string SumOfCosts(const std::vector<json>& records) {
  // Each "cost" string is added exactly as recorded and the sum is returned as text, e.g. five
  // costs of 0.35 give "1.75"; records without a cost are skipped.
  money::Sum sum;
  for (const auto& record : records) {
    if (record.contains("cost")) sum.Add(record["cost"].get<std::string>());
  }
  return sum.Text();
}

// A budget whose model's cost is known (0.35 a task) is never passed: the
// tasks running reserve it. A later run with a larger budget finishes the
// rest, paying for no line twice, and spend counts every task.
TEST_F(Batch, AKnownCostStopsWithinTheBudgetAndALargerOneFinishesTheRest) {
  StartBusy({"--task-seconds", "1", "--quiet"});
  // One task teaches the journal what the model costs.
  const auto seed = WriteInput("seed.jsonl", {R"({"id":"s","model":"seedance_2_0",)"
                                              R"("params":{"prompt":"seed","duration":5}})"});
  // Seeding with one line records what seedance_2_0 costs, 0.35, so the runs below can plan
  // against it.
  const auto seeded = RunBatch({seed.string(), "--poll-interval", "1"});
  ASSERT_EQ(seeded.exit_status, 0) << seeded.err;
  EXPECT_NE(seeded.err.find("; cost 0.35\n"), std::string::npos) << seeded.err;
  const auto input = WriteInput("budget.jsonl", VideoLines(20));
  const fs::path results = input.string() + ".results.jsonl";
  // The dry run already knows the cost: 20 lines times 0.35 is 7.00.
  const auto dry = env_->Run({"--dry-run", "batch", input.string()});
  EXPECT_NE(dry.err.find("[dry-run] expected cost: 7.00\n"), std::string::npos) << dry.err;

  const int before = Counts()["created"];
  // With a 2.00 budget five tasks run, 5 times 0.35 = 1.75; a sixth would reach 2.10, so it and
  // the 14 after it are not submitted.
  const auto stopped =
      RunBatch({input.string(), "--poll-interval", "1", "--max-cost", "2.00"});
  EXPECT_EQ(stopped.exit_status, 1) << stopped.err;
  EXPECT_EQ(Counts()["created"].get<int>() - before, 5);
  EXPECT_EQ(SumOfCosts(Records(ReadFile(results))), "1.75");
  EXPECT_NE(stopped.err.find("budget reached: 1.75 of 2.00 spent; 15 lines not submitted\n"),
            std::string::npos)
      << stopped.err;

  // The larger budget submits the 15 lines left, 15 times 0.35 = 5.25, bringing the file's total
  // to 7.00 with no line created twice.
  const auto resumed =
      RunBatch({input.string(), "--poll-interval", "1", "--max-cost", "10.00"});
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("; cost 7.00 (5.25 in this run)\n"), std::string::npos)
      << resumed.err;
  EXPECT_EQ(Counts()["created"].get<int>() - before, 20);
  for (const auto& [prompt, count] : CreatedByPrompt()) EXPECT_EQ(count, 1) << prompt;
  EXPECT_EQ(SumOfCosts(Records(ReadFile(results))), "7.00");

  // spend counts the seed task too: 7.00 + 0.35 = 7.35 over 21 tasks.
  const auto spend = env_->Run({"spend", "--output", "json"});
  ASSERT_EQ(spend.exit_status, 0) << spend.err;
  EXPECT_EQ(json::parse(spend.out)["cost"], "7.35");
  EXPECT_EQ(json::parse(spend.out)["tasks"], 21);
}

// While a model's cost is not known, one task of it runs at a time: the
// budget is passed by that one task at most.
TEST_F(Batch, AnUnknownCostPassesTheBudgetByOneTaskAtMost) {
  StartBusy({"--task-seconds", "1", "--quiet"});
  const auto input = WriteInput("unknown.jsonl", VideoLines(12));
  const fs::path results = input.string() + ".results.jsonl";
  const auto dry = env_->Run({"--dry-run", "batch", input.string()});
  EXPECT_NE(dry.err.find("[dry-run] expected cost: not known"), std::string::npos) << dry.err;
  const int before = Counts()["created"];
  // With the cost unknown only one task runs; its 0.35 passes the 0.20 budget, and the other 11
  // lines stay unsubmitted.
  const auto stopped =
      RunBatch({input.string(), "--poll-interval", "1", "--max-cost", "0.20"});
  EXPECT_EQ(stopped.exit_status, 1) << stopped.err;
  EXPECT_EQ(Counts()["created"].get<int>() - before, 1);
  EXPECT_NE(stopped.err.find("budget reached: 0.35 of 0.20 spent; 11 lines not submitted\n"),
            std::string::npos)
      << stopped.err;
  // Learnt from the first task, the cost now holds the budget exactly.
  fs::remove(results);
  const auto exact =
      RunBatch({input.string(), "--poll-interval", "1", "--max-cost", "1.05"});
  EXPECT_EQ(exact.exit_status, 1) << exact.err;
  EXPECT_EQ(Counts()["created"].get<int>() - before, 4);
  EXPECT_EQ(SumOfCosts(Records(ReadFile(results))), "1.05");
}

}  // namespace
}  // namespace lumora::testing
