/*
 * Tests for the batch pipeline: LineReader and ParseLine turn an input stream into numbered job
 * lines with flattened params. RecordLine and ParseRecord write and read one JSON record per job.
 * LoadResults replays a results file into the last state for each id and a byte length to keep,
 * and ResultsFile::Open cuts the file to that length before Append adds to it. Decide turns a
 * prior state and resume options into the next action, and RetryAfter turns a header value into a
 * wait measured against a fixed clock. TempDir, WriteFile and ReadFile stage real files so that
 * loading and appending are checked byte for byte.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "batch/input.hpp"
#include "batch/results.hpp"
#include "batch/resume.hpp"
#include "batch/runner.hpp"
#include "support/temp_dir.hpp"

namespace lumora::batch {
namespace {

using testing::ReadFile;

// Builds a Record with only the fields these tests vary. task_id and error default to empty, and
// RecordLine leaves empty fields out of the written line, as BatchRecords shows.
Record rec(std::string id, std::int64_t line, State state, std::string task_id = "",
           std::string error = "") {
  Record record;
  record.id = std::move(id);
  record.line = line;
  record.status = state;
  record.task_id = std::move(task_id);
  record.error = std::move(error);
  return record;
}
using testing::TempDir;
using testing::WriteFile;

TEST(BatchLineReader, SkipsBlankAndCommentLinesAndCountsEveryLine) {
  std::istringstream in("\n# a note\n  {\"model\":\"m\"}\r\n   \n  # indented\n{\"x\":1}");
  LineReader reader(in);
  std::string text;
  ASSERT_EQ(reader.Read(text), LineReader::Next::kLine);
  EXPECT_EQ(text, "  {\"model\":\"m\"}");
  EXPECT_EQ(reader.number(), 3);
  ASSERT_EQ(reader.Read(text), LineReader::Next::kLine);
  EXPECT_EQ(text, "{\"x\":1}");
  EXPECT_EQ(reader.number(), 6);
  EXPECT_EQ(reader.Read(text), LineReader::Next::kEnd);
}

TEST(BatchLineReader, AnOverlongLineIsRefusedWithoutKeepingItAndReadingGoesOn) {
  std::string input(kMaxLineBytes + 10, 'a');
  input += "\n{\"model\":\"m\"}\n";
  std::istringstream in(input);
  LineReader reader(in);
  std::string text;
  EXPECT_EQ(reader.Read(text), LineReader::Next::kTooLong);
  // Checks that the refused line was never buffered: the output string did not grow to the line's
  // size.
  EXPECT_LT(text.capacity(), kMaxLineBytes);
  EXPECT_EQ(reader.number(), 1);
  ASSERT_EQ(reader.Read(text), LineReader::Next::kLine);
  EXPECT_EQ(reader.number(), 2);
}

TEST(BatchParseLine, ReadsIdModelAndParamsAsParamTexts) {
  // Each params member becomes a text value. Strings lose their quotes, and numbers, booleans and
  // null keep their JSON spelling. Arrays and objects become compact JSON with object keys sorted,
  // so {"b":2,"a":1} comes back as {"a":1,"b":2}.
  auto line =
      ParseLine(R"({"id":"cat-1","model":"seedance_2_0","params":{"prompt":"a cat","duration":5,)"
                R"("ratio":0.5,"loop":true,"seed":null,"images":["u1",{"b":2,"a":1}],)"
                R"("camera_control":{"type":"simple","config":{"zoom":2}}}})",
                7);
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(line->number, 7);
  EXPECT_EQ(line->id, "cat-1");
  EXPECT_EQ(line->model, "seedance_2_0");
  // Nested objects also add one dotted key per member at every level, down to
  // camera_control.config.zoom. Arrays such as images get no per-element keys.
  const generation::FlatParams want = {
      {"prompt", "a cat"},
      {"duration", "5"},
      {"ratio", "0.5"},
      {"loop", "true"},
      {"seed", "null"},
      {"images", R"(["u1",{"a":1,"b":2}])"},
      {"camera_control", R"({"config":{"zoom":2},"type":"simple"})"},
      {"camera_control.type", "simple"},
      {"camera_control.config", R"({"zoom":2})"},
      {"camera_control.config.zoom", "2"},
  };
  EXPECT_EQ(line->params, want);
}

TEST(BatchParseLine, TheIdDefaultsToTheLineNumber) {
  auto line = ParseLine(R"({"model":"m"})", 12);
  ASSERT_TRUE(line);
  // The default id is "line-" plus the number passed to ParseLine, not a count of lines parsed so
  // far.
  EXPECT_EQ(line->id, "line-12");
  EXPECT_TRUE(line->params.empty());
}

TEST(BatchParseLine, RefusesBadLinesWithAReason) {
  // The oversized id case expects the message to name 256, which ties kMaxIdBytes to that value.
  // The NUL case passes an explicit length of 15 so that the string keeps its embedded NUL, which
  // the const char* constructor would cut off. The UTF-8 byte positions count from 1. In the first
  // bad case the stray byte follows {"model":"m and sits at byte 12. In the second, the cut-short
  // sequence starts right after the opening quote, at byte 11.
  const struct {
    std::string text;
    std::string reason;  // the start of the error text
  } cases[] = {
      {"not json", "not valid JSON: "},
      {"[1,2]", "expected a JSON object, got array"},
      {"\"m\"", "expected a JSON object, got string"},
      {R"({"id":"a"})", "missing \"model\""},
      {R"({"model":7})", "\"model\" must be a non-empty string"},
      {R"({"model":"  "})", "\"model\" must be a non-empty string"},
      {R"({"model":"m","id":3})", "\"id\" must be a non-empty string"},
      {R"({"model":"m","id":""})", "\"id\" must be a non-empty string"},
      {R"({"model":"m","id":")" + std::string(kMaxIdBytes + 1, 'x') + "\"}",
       "\"id\" is longer than 256 bytes"},
      {R"({"model":"m","params":[1]})", "\"params\" must be an object, got array"},
      {R"({"model":"m","params":"a=b"})", "\"params\" must be an object, got string"},
      {R"({"model":"m","parms":{}})", "unknown member \"parms\""},
      {std::string("{\"model\":\"m\0\"}", 15), "contains a NUL byte"},
      {"{\"model\":\"m\xff\"}", "not valid UTF-8 (byte 12)"},
      {"{\"model\":\"\xc3\"}", "not valid UTF-8 (byte 11)"},
  };
  for (const auto& c : cases) {
    auto line = ParseLine(c.text, 1);
    ASSERT_FALSE(line) << c.text;
    // rfind(reason, 0) == 0 holds only when the error text starts with the reason. The tail, such
    // as the JSON parser's own detail, may therefore vary.
    EXPECT_EQ(line.error().text().rfind(c.reason, 0), 0u)
        << c.text << " gave " << line.error().text();
  }
}

TEST(BatchParseLine, ParamsNestedBeyondTheKeptDepthAreRefused) {
  std::string deep = R"({"model":"m","params":{"a":)";
  // 1100 opening brackets followed by 1100 closing ones make a balanced but very deep array, so
  // only the depth check can refuse it. The test does not pin the exact limit.
  for (int i = 0; i < 1100; ++i) deep += "[";
  for (int i = 0; i < 1100; ++i) deep += "]";
  deep += "}}";
  auto line = ParseLine(deep, 1);
  ASSERT_FALSE(line);
  EXPECT_NE(line.error().text().find("nests deeper"), std::string::npos);
}

TEST(BatchRecords, WriteAndReadBack) {
  Record record = rec("a\"b", 3, State::kSucceeded, "task_1");
  record.outputs = {"http://x/1.gif"};
  record.saved = {"out/task_1-1.gif"};
  // Members are written in a fixed order: id, line, status, task_id, outputs, saved, error. The
  // quote inside the id is escaped as \" so the line still parses back to the same id.
  const std::string text = RecordLine(record);
  EXPECT_EQ(text, R"({"id":"a\"b","line":3,"status":"succeeded","task_id":"task_1",)"
                  R"("outputs":["http://x/1.gif"],"saved":["out/task_1-1.gif"]})");
  auto back = ParseRecord(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->id, "a\"b");
  EXPECT_EQ(back->status, State::kSucceeded);
  EXPECT_EQ(back->outputs, record.outputs);
  EXPECT_EQ(back->saved, record.saved);
  // A record whose task_id, outputs, saved and error are all empty writes only id, line and
  // status.
  EXPECT_EQ(RecordLine(rec("x", 1, State::kSubmitting)),
            R"({"id":"x","line":1,"status":"submitting"})");
  EXPECT_EQ(RecordLine(rec("x", 1, State::kFailed, "t", "boom")),
            R"({"id":"x","line":1,"status":"failed","task_id":"t","error":"boom"})");
}

TEST(BatchResults, LoadKeepsTheLastStateOfEachId) {
  TempDir dir;
  const auto path = dir.path() / "r.jsonl";
  // The blank line between b and c is skipped. For c, the failed record carrying t3 is followed by
  // a fresh submitting record.
  WriteFile(path, R"({"id":"a","line":1,"status":"submitting"})"
                  "\n"
                  R"({"id":"a","line":1,"status":"submitted","task_id":"t1"})"
                  "\n"
                  R"({"id":"b","line":2,"status":"submitting"})"
                  "\n\n"
                  R"({"id":"c","line":3,"status":"failed","task_id":"t3","error":"x"})"
                  "\n"
                  R"({"id":"c","line":3,"status":"submitting"})"
                  "\n");
  // The file is replayed top to bottom, so each later record for an id replaces the earlier one
  // whole rather than merging fields into it.
  auto loaded = LoadResults(path.string());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->torn.empty());
  ASSERT_EQ(loaded->by_id.size(), 3u);
  EXPECT_EQ(loaded->by_id["a"].status, State::kSubmitted);
  EXPECT_EQ(loaded->by_id["a"].task_id, "t1");
  EXPECT_EQ(loaded->by_id["b"].status, State::kSubmitting);
  // A new attempt after a failure does not inherit the failed task.
  EXPECT_EQ(loaded->by_id["c"].status, State::kSubmitting);
  EXPECT_EQ(loaded->by_id["c"].task_id, "");
  // With every line whole, the length to keep is the whole file, so opening for append later cuts
  // nothing off.
  EXPECT_EQ(loaded->keep_bytes, std::filesystem::file_size(path));
}

TEST(BatchResults, ATornLastLineIsSetAsideAndCutOffBeforeAppending) {
  TempDir dir;
  const auto path = dir.path() / "r.jsonl";
  const std::string good = R"({"id":"a","line":1,"status":"submitted","task_id":"t1"})"
                           "\n";
  // The second record stops mid-value and has no newline. That marks it as a torn tail rather than
  // a bad record.
  WriteFile(path, good + R"({"id":"a","line":1,"status":"succ)");
  auto loaded = LoadResults(path.string());
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The torn tail is reported in the torn text with its line number, and the load itself still
  // succeeds.
  EXPECT_NE(loaded->torn.find("line 2: an incomplete last record"), std::string::npos)
      << loaded->torn;
  EXPECT_EQ(loaded->by_id["a"].status, State::kSubmitted);
  // keep_bytes ends right after the good line's newline, so Open cuts off the torn bytes before
  // the first Append.
  EXPECT_EQ(loaded->keep_bytes, good.size());

  // Open takes the loaded state so it can truncate to keep_bytes. The file read back after Append
  // shows the torn text gone.
  auto file = ResultsFile::Open(path.string(), *loaded);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE(file->Append(rec("a", 1, State::kFailed, "t1"), /*sync=*/true));
  EXPECT_EQ(ReadFile(path),
            good + R"({"id":"a","line":1,"status":"failed","task_id":"t1"})" + "\n");
}

TEST(BatchResults, AWholeLastRecordWithoutItsNewlineCountsAndGetsOne) {
  TempDir dir;
  const auto path = dir.path() / "r.jsonl";
  // This record is whole, even though the file lacks a final newline.
  const std::string last = R"({"id":"a","line":1,"status":"submitted","task_id":"t1"})";
  WriteFile(path, last);
  auto loaded = LoadResults(path.string());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->torn.empty());
  EXPECT_EQ(loaded->by_id["a"].task_id, "t1");
  auto file = ResultsFile::Open(path.string(), *loaded);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Append(rec("b", 2, State::kSubmitting), /*sync=*/false));
  // Open first adds the missing newline, so the appended record starts on its own line instead of
  // running on from the last one.
  EXPECT_EQ(ReadFile(path), last + "\n" + R"({"id":"b","line":2,"status":"submitting"})" + "\n");
}

TEST(BatchResults, AnyOtherBadLineIsAnErrorThatChangesNothing) {
  const std::string ok = R"({"id":"a","line":1,"status":"submitting"})";
  // Each content is a file that is bad in a different way. The error must name the line, counted
  // from 1, and the file must come back byte for byte unchanged, so a failed load never trims
  // anything. A "line" given as a string, or as a number too large for the field, is reported the
  // same as a missing one. A submitted record must carry a task_id.
  const struct {
    std::string content;
    std::string error;
  } cases[] = {
      {"garbage\n" + ok + "\n", "line 1: not valid JSON"},
      {ok + "\n[1]\n", "line 2: not a JSON object"},
      {ok + "\n" + R"({"id":"a","line":1,"status":"done"})" + "\n", "line 2: unknown status"},
      {R"({"id":"a","line":1,"status":"submitted"})"
       "\n",
       "line 1: a submitted record without \"task_id\""},
      {R"({"line":1,"status":"submitting"})"
       "\n",
       "line 1: no \"id\""},
      {R"({"id":"a","line":"1","status":"submitting"})"
       "\n",
       "line 1: no \"line\""},
      {R"({"id":"a","line":18446744073709551615,"status":"submitting"})"
       "\n",
       "line 1: no \"line\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "r.jsonl";
    WriteFile(path, c.content);
    auto loaded = LoadResults(path.string());
    // Unlike a torn last line, each of these makes the whole load fail.
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_NE(loaded.error().text().find(c.error), std::string::npos) << loaded.error().text();
    EXPECT_EQ(ReadFile(path), c.content);
  }
}

// A missing results file loads as empty, so a first run starts from nothing. A path naming a
// directory fails to load.
TEST(BatchResults, MissingFileIsEmptyAndADirectoryIsRefused) {
  TempDir dir;
  auto missing = LoadResults((dir.path() / "none.jsonl").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->by_id.empty());
  auto directory = LoadResults(dir.str());
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().text().find("is a directory"), std::string::npos);
  // Even with an empty Loaded, Open refuses a directory path.
  EXPECT_FALSE(ResultsFile::Open(dir.str(), Loaded{}));
}

TEST(BatchResume, DecidesFromTheLastRecord) {
  const struct {
    const char* name;
    std::optional<Prior> prior;
    ResumeOptions options;
    Action action;
  } cases[] = {
      {"never recorded", std::nullopt, {}, Action::kSubmit},
      {"submitted", Prior{State::kSubmitted, 1, "t"}, {}, Action::kPoll},
      {"submitted, resubmit-unknown",
       Prior{State::kSubmitted, 1, "t"},
       {true, true},
       Action::kPoll},
      {"timed out", Prior{State::kTimedOut, 1, "t"}, {}, Action::kPoll},
      {"submitting", Prior{State::kSubmitting, 1, ""}, {}, Action::kUnknown},
      {"submitting, resubmit-unknown",
       Prior{State::kSubmitting, 1, ""},
       {true, false},
       Action::kSubmit},
      {"succeeded", Prior{State::kSucceeded, 1, "t"}, {true, true}, Action::kDone},
      {"failed", Prior{State::kFailed, 1, "t"}, {true, false}, Action::kDone},
      {"failed, retry-failed", Prior{State::kFailed, 1, "t"}, {false, true}, Action::kSubmit},
      {"invalid before", Prior{State::kInvalid, 1, ""}, {}, Action::kSubmit},
  };
  // Decide takes a pointer, and null means the id was never recorded. The expected actions require
  // that the first ResumeOptions flag alone turns a kSubmitting prior from kUnknown into kSubmit.
  // They also require that the second flag alone turns a kFailed prior from kDone into kSubmit.
  // Neither flag changes kSubmitted, kTimedOut or kSucceeded, and a kInvalid prior is submitted
  // again.
  for (const auto& c : cases) {
    const Decision decision = Decide(c.prior ? &*c.prior : nullptr, c.options);
    EXPECT_EQ(decision.action, c.action) << c.name;
    // Only a poll carries a task id, and it must be the one stored in the prior.
    if (c.action == Action::kPoll) {
      EXPECT_EQ(decision.task_id, "t") << c.name;
    }
  }
}

TEST(BatchRetryAfter, ReadsSecondsAndDatesAndIgnoresTheRest) {
  // 1,700,000,000 is Tue, 14 Nov 2023 22:13:20 GMT.
  const std::int64_t now = 1'700'000'000;
  // With now at 22:13:20, a date of 22:14:00 is 40 seconds away, and 22:00:00 is already past, so
  // it yields zero rather than a negative wait. Plain seconds are trimmed of spaces and must lie
  // from 0 to 86400 inclusive. A date fifty years ahead, a date with trailing text, negative
  // numbers and words all give no value.
  const struct {
    const char* value;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"7", 7},
      {" 30 ", 30},
      {"0", 0},
      {"Tue, 14 Nov 2023 22:14:00 GMT", 40},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0},  // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"86400", 86400},
      {"86401", std::nullopt},                 // over a day: nonsense
      {"9223372037", std::nullopt},            // would overflow in nanoseconds
      {"99999999999999999999", std::nullopt},  // past any integer
      {"Tue, 14 Nov 2073 22:14:00 GMT", std::nullopt},
      {"soon", std::nullopt},
      {"Tue, 14 Nov 2023 22:14:00 GMT trailing", std::nullopt},
  };
  for (const auto& c : cases) {
    http::Response response;
    response.status = 429;
    // The empty case adds no header at all, so it tests a missing Retry-After rather than an empty
    // one. The header is stored under its lower-case name.
    if (*c.value != '\0') response.headers = {{"retry-after", c.value}};
    // RetryAfter reads only the headers and the given clock value, so the 429 status set above
    // does not feed into the result.
    const auto wait = http::RetryAfter(response.headers, now);
    ASSERT_EQ(wait.has_value(), c.seconds.has_value()) << c.value;
    if (wait) {
      // count() is compared directly with whole seconds, so the returned duration counts seconds.
      EXPECT_EQ(wait->count(), *c.seconds) << c.value;
    }
  }
}

TEST(BatchResults, AnInvalidRecordNeverHidesWhatAnEarlierRunDidWithTheId) {
  // A later run found the line invalid (its model's spec changed, say) after
  // an earlier one had sent it: the resume still sees the earlier state.
  const struct {
    const char* name;
    std::vector<Record> before;
    State status;
    Action action;
  } cases[] = {
      {"task created",
       {rec("a", 1, State::kSubmitting), rec("a", 1, State::kSubmitted, "t1")},
       State::kSubmitted,
       Action::kPoll},
      {"timed out", {rec("a", 1, State::kTimedOut, "t1")}, State::kTimedOut, Action::kPoll},
      {"maybe sent", {rec("a", 1, State::kSubmitting)}, State::kSubmitting, Action::kUnknown},
      {"succeeded", {rec("a", 1, State::kSucceeded, "t1")}, State::kSucceeded, Action::kDone},
      {"failed", {rec("a", 1, State::kFailed, "t1", "boom")}, State::kFailed, Action::kDone},
      {"only ever invalid",
       {rec("a", 1, State::kInvalid, "", "old")},
       State::kInvalid,
       Action::kSubmit},
  };
  // Each case writes its earlier records, then an invalid record for the same id as the last line.
  // Loading must keep the earlier state, so the resume still polls, waits or stops as before. Only
  // an id that was never anything but invalid comes back as kInvalid and is submitted again.
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "r.jsonl";
    std::string text;
    for (const auto& record : c.before) text += RecordLine(record) + "\n";
    text += RecordLine(rec("a", 1, State::kInvalid, "", "model \"m\" is unknown")) + "\n";
    WriteFile(path, text);
    auto loaded = LoadResults(path.string());
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text();
    ASSERT_TRUE(loaded->by_id.contains("a")) << c.name;
    const Prior& prior = loaded->by_id.at("a");
    EXPECT_EQ(prior.status, c.status) << c.name;
    // Default options, so no flag can turn kUnknown or kDone into a submit here.
    const Decision decision = Decide(&prior, ResumeOptions{});
    EXPECT_EQ(decision.action, c.action) << c.name;
    if (c.action == Action::kPoll) {
      EXPECT_EQ(decision.task_id, "t1") << c.name;
    }
    // The invalid record is whole and stays: nothing is cut off.
    EXPECT_EQ(loaded->keep_bytes, text.size()) << c.name;
  }
}

}  // namespace
}  // namespace lumora::batch
