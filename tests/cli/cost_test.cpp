// Costs as the commands show them: the notice on standard error after a
// result (standard output unchanged), the journal's record of them, the
// task list's column and total, `spend`, and `run --check` / `--max-cost`.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "generation_fixture.hpp"

namespace lumora::testing {
namespace {

namespace fs = std::filesystem;

// Runs the command-line program against a fake server and checks how task costs appear: the notice
// on standard error, the journal, the task list, `spend`, and the `--check` and `--max-cost`
// options of `run` and `mcp`. The Costs fixture stores a key, points the state directory into the
// test home and registers a model spec and a submit endpoint. Each test calls Serve to choose the
// usage a completed task carries, or seeds the journal through Journal, before running commands.
// Submissions counts POSTs to the submit path, so a test can show that nothing was sent.
const char kSpecPath[] = "/api/v1/skill/models/spark_dance_v2_0/spec";
const char kSubmitPath[] = "/model/v1/generation/seedance_2_0";
const char kPollPath[] = "/model/v1/generation/seedance_2_0/task/t1";
const char kLookupPath[] = "/model/v1/generation/task/t1";

// Builds a completed-task body; an empty usage leaves the usage member out entirely, which is how
// the unpriced answer is served.
std::string completed(const std::string& usage) {
  return R"({"id":"t1","status":"completed","model":"seedance_2_0","progress":1,)"
         R"("output":[{"content":[{"type":"video","url":"https://cdn/v.mp4"}]}])" +
         (usage.empty() ? std::string() : ",\"usage\":" + usage) + "}";
}

// The cost is quantity times unit price, 5 × 0.07 = 0.35, and the tests expect the notice "Cost:
// 0.35 (5 × 0.07)" built from these three members.
const std::string kPriced = R"({"cost":"0.35","quantity":5,"unit_price":"0.07"})";

class Costs : public GenerationCommand {
 protected:
  void SetUp() override {
    GenerationCommand::SetUp();
    StoreAPIKey("K");
    // The journal then lands under home/state/lumora/tasks.jsonl, the path Journal returns.
    env_.vars["XDG_STATE_HOME"] = (env_.home() / "state").string();
    // The spec makes prompt required and limits duration, an int, to 1 through 12; the --check
    // test relies on these rules. The endpoint carries the fake server's URL so submissions reach
    // it.
    server_.On("GET", kSpecPath,
               Reply{200, R"({"status":{"code":0,"message":"ok"},"data":{)"
                          R"("model_id":"seedance_2_0","api":{"endpoint":")" +
                              server_.URL() + kSubmitPath +
                              R"(","method":"POST"},"parameters":[)"
                              R"({"name":"prompt","type":"string","required":true},)"
                              R"({"name":"image","type":"string"},)"
                              R"({"name":"duration","type":"int",)"
                              R"("constraints":{"min":1,"max":12}}]}})"});
    server_.On("POST", kSubmitPath, Reply{200, R"({"id":"t1","status":"queued"})"});
  }

  // Registers the same body on both the per-model poll path and the generic lookup path, so
  // whichever one a command fetches gives the same answer; tests call it again between runs to
  // switch from unpriced to priced.
  void Serve(const std::string& usage) {
    server_.On("GET", kPollPath, Reply{200, completed(usage)});
    server_.On("GET", kLookupPath, Reply{200, completed(usage)});
  }

  fs::path Journal() const { return env_.home() / "state/lumora/tasks.jsonl"; }

  // Counts only POSTs, so other requests to the submit path do not count as submissions.
  std::size_t Submissions() const {
    std::size_t n = 0;
    for (const auto& r : RequestsTo(kSubmitPath)) n += r.method == "POST" ? 1 : 0;
    return n;
  }
};

TEST_F(Costs, TheNoticeFollowsTheResultOnStandardErrorAndStandardOutputIsUnchanged) {
  // Each command is tried with no --output, with url and with json: nine pairs of runs.
  const std::vector<std::vector<std::string>> commands = {
      {"run", "seedance_2_0", "--param", "prompt=x"},
      {"task", "wait", "t1"},
      {"task", "status", "t1"},
  };
  for (const auto& command : commands) {
    for (const std::string output : {"", "url", "json"}) {
      std::vector<std::string> args = command;
      if (!output.empty()) args.insert(args.end(), {"--output", output});
      // The same arguments run once unpriced and once priced, so their standard output can be
      // compared directly.
      Serve("");
      const auto unpriced = env_.Run(args);
      Serve(kPriced);
      const auto priced = env_.Run(args);
      const std::string label = command[0] + " " + command[1] + " " + output;
      ASSERT_EQ(priced.exit_status, 0) << label << priced.err;
      EXPECT_TRUE(priced.err.ends_with("Cost: 0.35 (5 \u00d7 0.07)\n")) << label << priced.err;
      // Without a price there is no notice at all.
      EXPECT_EQ(unpriced.err.find("Cost:"), std::string::npos) << label << unpriced.err;
      // For JSON, removing usage from the priced record must leave exactly the unpriced record.
      if (output == "json") {
        // The JSON form carries the usage it always carried, and nothing else.
        auto record = nlohmann::json::parse(priced.out);
        EXPECT_EQ(record["usage"]["cost"], "0.35") << label;
        record.erase("usage");
        EXPECT_EQ(record, nlohmann::json::parse(unpriced.out)) << label;
      } else {
        EXPECT_EQ(priced.out, unpriced.out) << label;
      }
    }
  }
}

// Numeric cost members are shown as their text "0.35", not as a longer binary-float expansion.
TEST_F(Costs, APriceSentAsANumberIsKeptAsItsTextAndTheTaskStillCompletes) {
  Serve(R"({"cost":0.35,"quantity":5,"unit_price":0.07})");
  const auto result = env_.Run({"run", "seedance_2_0", "--param", "prompt=x", "--output", "url"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "https://cdn/v.mp4\n");
  EXPECT_TRUE(result.err.ends_with("Cost: 0.35 (5 \u00d7 0.07)\n")) << result.err;
}

TEST_F(Costs, TheJournalKeepsCostsForTheListAndForSpend) {
  Serve(R"({"cost":"0.1","quantity":1,"unit_price":"0.1"})");
  // This run records t1 in the journal with cost 0.1.
  ASSERT_EQ(env_.Run({"run", "seedance_2_0", "--param", "prompt=x"}).exit_status, 0);
  // Two more tasks, one priced oddly and one still running, written as the
  // journal would hold them.
  std::string journal = ReadFile(Journal());
  // t2 has a submission line and a completion line with cost 0.2; t3 has only a submission; t4
  // completes with the non-decimal cost "free".
  journal +=
      "{\"id\":\"t2\",\"model\":\"seedance_2_0\",\"submitted_at\":1700000000}\n"
      "{\"id\":\"t2\",\"status\":\"completed\",\"updated_at\":1700000100,\"cost\":\"0.2\"}\n"
      "{\"id\":\"t3\",\"model\":\"other\",\"submitted_at\":1700000000}\n"
      "{\"id\":\"t4\",\"model\":\"other\",\"submitted_at\":1700000000}\n"
      "{\"id\":\"t4\",\"status\":\"completed\",\"cost\":\"free\"}\n";
  WriteFile(Journal(), journal);

  const auto listed = env_.Run({"task", "list", "--output", "json"});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  const auto tasks = nlohmann::json::parse(listed.out);
  ASSERT_EQ(tasks.size(), 4u);
  // Tasks come in the reverse of the order they were written: tasks[3] is t1, tasks[2] is t2, and
  // tasks[1] is t3, which has no cost.
  EXPECT_EQ(tasks[3]["cost"], "0.1");
  EXPECT_EQ(tasks[2]["cost"], "0.2");
  EXPECT_FALSE(tasks[1].contains("cost"));

  const auto table = env_.Run({"task", "list"});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  EXPECT_NE(table.out.find("STATUS     COST\n"), std::string::npos) << table.out;
  // The total is 0.1 + 0.2 = 0.3; "free" is warned about on standard error rather than added.
  EXPECT_TRUE(table.out.ends_with("Total cost: 0.3 (1 task without a known cost)\n")) << table.out;
  EXPECT_NE(table.err.find("warning: the cost \"free\" of task t4 is not a decimal number"),
            std::string::npos)
      << table.err;

  const auto spend = env_.Run({"spend", "--by", "model", "--output", "json"});
  ASSERT_EQ(spend.exit_status, 0) << spend.err;
  const auto report = nlohmann::json::parse(spend.out);
  EXPECT_EQ(report["tasks"], 4);
  // priced counts the three tasks with a cost member, t4 among them, while cost sums only the
  // decimal ones.
  EXPECT_EQ(report["priced"], 3);
  EXPECT_EQ(report["cost"], "0.3");
  ASSERT_EQ(report["rows"].size(), 2u) << report.dump();
  // t1 and t2 are journaled as seedance_2_0 yet reported in the spark_dance_v2_0 row, which holds
  // their sum 0.3.
  EXPECT_EQ(report["rows"][0]["model"], "other");
  EXPECT_EQ(report["rows"][1]["model"], "spark_dance_v2_0");
  EXPECT_EQ(report["rows"][1]["cost"], "0.3");
  EXPECT_NE(spend.err.find("1 cost is not a decimal number (\"free\")"), std::string::npos)
      << spend.err;
  // Only the task of today is within the last day; nothing was asked of the service.
  const std::size_t requests = server_.Requests().size();
  // Only t1 falls within 24 hours; --jq prints each expression on its own line.
  const auto recent = env_.Run({"spend", "--since", "24h", "--jq", ".tasks, .cost"});
  EXPECT_EQ(recent.out, "1\n0.1\n") << recent.err;
  EXPECT_EQ(server_.Requests().size(), requests);
  const auto by_day = env_.Run({"spend", "--since", "2023-11-14"});
  // The three appended tasks fall on one day: three tasks, 0.2 known, one unknown.
  EXPECT_NE(by_day.out.find("2023-11-14      3  0.2 (1 unknown)\n"), std::string::npos)
      << by_day.out;
  // An unknown unit, a zero length, month 13 and a word are each refused with exit status 1.
  for (const std::string bad : {"7w", "0d", "2023-13-01", "yesterday"}) {
    const auto refused = env_.Run({"spend", "--since", bad});
    EXPECT_EQ(refused.exit_status, 1) << bad;
    EXPECT_TRUE(refused.err.starts_with("Error: --since must be")) << refused.err;
  }
}

TEST_F(Costs, CheckPrintsTheRequestAndSubmitsNothing) {
  // Eight leading bytes plus the six of "pixels" give the 14 bytes the notice reports.
  WriteFile(env_.home() / "cat.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  const auto checked = env_.Run({"run", "seedance_2_0", "--check", "--param", "prompt=a cat",
                                 "--param", "duration=5", "--param", "image=@cat.png"});
  ASSERT_EQ(checked.exit_status, 0) << checked.err;
  // The printed request lists params by name, gives duration as a number because the spec types it
  // int, and keeps the image as its "@cat.png" reference.
  EXPECT_EQ(checked.out,
            R"({"model":"spark_dance_v2_0","input":[{"params":{"duration":5,"image":"@cat.png",)"
            R"("prompt":"a cat"}}]})"
            "\n");
  EXPECT_NE(checked.err.find("File image: cat.png, 14 bytes, image/png"), std::string::npos)
      << checked.err;
  // The journal holds no earlier task for this model, so no expected cost is known.
  EXPECT_NE(checked.err.find("Expected cost: not known"), std::string::npos) << checked.err;

  // Each case must fail with status 1 and print nothing on standard output; 50 is above the spec's
  // maximum of 12.
  const std::vector<std::vector<std::string>> problems = {
      {"--param", "prompt=x", "--param", "durration=5"},  // unknown name
      {"--param", "prompt=x", "--param", "duration=50"},  // out of range
      {"--param", "prompt=x", "--param", "image=@missing.png"},
      {"--param", "duration=5"},  // a required one missing
  };
  for (const auto& params : problems) {
    std::vector<std::string> args = {"run", "seedance_2_0", "--check"};
    args.insert(args.end(), params.begin(), params.end());
    const auto refused = env_.Run(args);
    EXPECT_EQ(refused.exit_status, 1) << params.back();
    EXPECT_EQ(refused.out, "") << params.back();
    EXPECT_TRUE(refused.err.starts_with("Error: ")) << refused.err;
  }
  // Neither the passing check nor the refused ones may submit a task or upload an asset.
  EXPECT_EQ(Submissions(), 0u);
  EXPECT_TRUE(RequestsTo("/api/v1/assets").empty());
}

TEST_F(Costs, MaxCostRefusesATaskExpectedToCostMoreBeforeSubmitting) {
  // The expected cost of a run is taken from this earlier completed task, 0.35.
  WriteFile(Journal(),
            "{\"id\":\"old\",\"model\":\"seedance_2_0\",\"submitted_at\":1700000000,"
            "\"status\":\"completed\",\"cost\":\"0.35\"}\n");
  const auto refused =
      env_.Run({"run", "seedance_2_0", "--max-cost", "0.30", "--param", "prompt=x"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: the expected cost of seedance_2_0 is 0.35"))
      << refused.err;
  EXPECT_EQ(Submissions(), 0u);
  const auto check = env_.Run({"run", "seedance_2_0", "--check", "--param", "prompt=x"});
  EXPECT_NE(check.err.find("Expected cost: 0.35"), std::string::npos) << check.err;

  Serve(kPriced);
  const auto allowed =
      env_.Run({"run", "seedance_2_0", "--max-cost", "0.35", "--param", "prompt=x"});
  EXPECT_EQ(allowed.exit_status, 0) << allowed.err;
  EXPECT_EQ(Submissions(), 1u);
  // Exponent notation is refused as an amount, before anything is submitted.
  const auto bad = env_.Run({"run", "seedance_2_0", "--max-cost", "1e3", "--param", "prompt=x"});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: --max-cost must be an amount")) << bad.err;
  EXPECT_EQ(Submissions(), 1u);
}

// The tool server keeps the same budget: a paid call that could pass it is
// an error result, and nothing is submitted for it.
TEST_F(Costs, TheToolServerRefusesAPaidCallOverItsBudget) {
  WriteFile(Journal(),
            "{\"id\":\"old\",\"model\":\"seedance_2_0\",\"submitted_at\":1700000000,"
            "\"status\":\"completed\",\"cost\":\"0.35\"}\n");
  // Both calls expect 0.35; the first fits the 0.50 budget, but together they would reach 0.70, so
  // only one submission may happen.
  Serve(kPriced);
  // Builds one newline-ended tools/call request for generate; wait_seconds 0 asks for no waiting.
  auto call = [](int id, const std::string& prompt) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"generate","arguments":{"model_id":)"
           R"("seedance_2_0","params":{"prompt":")" +
           prompt + R"("},"wait_seconds":0}}})" + "\n";
  };
  // The initialize request and the initialized notification come first, then the two calls, one
  // message per line.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
      R"("2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n" +
      call(2, "a") + call(3, "b");
  const auto served = env_.Run({"mcp", "--max-cost", "0.50"}, input);
  EXPECT_EQ(served.exit_status, 0) << served.err;
  EXPECT_EQ(Submissions(), 1u) << served.out;
  bool refused = false;
  // Splits standard output at newlines and checks only the answer to id 3; messages without an id
  // read as 0 and are skipped.
  for (std::size_t at = 0; at < served.out.size();) {
    const std::size_t end = served.out.find('\n', at);
    const auto message = nlohmann::json::parse(served.out.substr(at, end - at));
    at = end + 1;
    if (message.value("id", 0) != 3) continue;
    refused = message["result"].value("isError", false);
    EXPECT_TRUE(message["result"]["content"][0]["text"].get<std::string>().starts_with(
        "refused: --max-cost 0.50 would be passed"))
        << message.dump();
  }
  EXPECT_TRUE(refused) << served.out;
  // An amount that is not a number is refused at startup, with empty input.
  const auto bad = env_.Run({"mcp", "--max-cost", "lots"}, "");
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: --max-cost must be an amount")) << bad.err;
}

}  // namespace
}  // namespace lumora::testing
