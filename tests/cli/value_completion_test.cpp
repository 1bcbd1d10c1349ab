// Black-box tests of value completion: --output words, model IDs and skill
// slugs from the completion cache, and the one-second budget for refreshing it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {
namespace {

const std::string kModelList =
    R"({"status":{"code":0,"message":"ok"},"data":{"models":[)"
    R"({"id":"seedance_2_0","name":"S","type":"Video"},{"id":"kling_v2_6_i2v","name":"K"},)"
    R"({"id":"bad id with spaces","name":"X"}],"total":3,"page":1,"page_size":100,"total_pages":1}})";

class ValueCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.vars["LUMORA_MODELS_URL"] = server_.URL();
    env_.vars["LUMORA_VENTARO_URL"] = server_.URL();
    env_.vars["XDG_CACHE_HOME"] = (env_.home() / "xdg").string();
  }

  std::filesystem::path Cache(const std::string& name) const {
    return env_.home() / "xdg/lumora" / name;
  }

  void Age(const std::filesystem::path& path, std::chrono::hours age) {
    const auto then = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    const utimbuf times{then, then};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }

  FakeServer server_;
  CommandEnv env_;
};

TEST_F(ValueCompletion, OutputFlagsOfferTheirWords) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"run", "m", "--output", ""}, "url\njson\n:4\n"},
      {{"task", "wait", "t", "--output", "j"}, "json\n:4\n"},
      {{"task", "status", "t", "--output=u"}, "--output=url\n:4\n"},
      {{"images", "generate", "--output", ""}, "url\njson\n:4\n"},
      {{"models", "list", "--output", ""}, "id\njson\n:4\n"},
      {{"models", "spec", "m", "--output", "x"}, ":4\n"},
      {{"run", "m", "--timeout", ""}, ":0\n"},  // no words: files stay possible
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(env_.Run(args).out, c.out) << c.words.back();
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ValueCompletion, ModelIDsComeFromAFreshCacheWithoutTheNetwork) {
  WriteFile(Cache("model-ids"), "kling_v2_6_i2v\nseedance_2_0\nsora_2\n\x1b[31mevil\n");
  EXPECT_EQ(env_.Run({"__complete", "run", "s"}).out, "seedance_2_0\nsora_2\n:4\n");
  EXPECT_EQ(env_.Run({"__complete", "models", "spec", ""}).out,
            "kling_v2_6_i2v\nseedance_2_0\nsora_2\n:4\n");
  // Only the first argument is a model.
  EXPECT_EQ(env_.Run({"__complete", "run", "sora_2", ""}).out, ":0\n");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ValueCompletion, AServerThatNeverAnswersCostsAtMostOneSecond) {
  Reply never{200, kModelList};
  never.delay_ms = 3000;
  server_.OnPrefix("GET", "/api/v1/skill/models",
                   [never](const RecordedRequest&) { return never; });
  const auto start = std::chrono::steady_clock::now();
  const auto result = env_.Run({"__complete", "run", ""});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.out, ":4\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  EXPECT_EQ(server_.Requests().size(), 1u);

  // A stale cache is offered as it stands.
  WriteFile(Cache("model-ids"), "old_model\n");
  Age(Cache("model-ids"), std::chrono::hours(25));
  EXPECT_EQ(env_.Run({"__complete", "run", ""}).out, "old_model\n:4\n");
}

TEST_F(ValueCompletion, ListingsAndStaleCompletionsRefreshTheCache) {
  server_.OnPrefix("GET", "/api/v1/skill/models", [](const RecordedRequest&) {
    return Reply{200, kModelList};
  });
  server_.On("GET", "/search",
             Reply{200, R"({"results":[{"slug":"pdf","displayName":"P"},)"
                        R"({"slug":"pptx","displayName":"Q"}],"nextCursor":""})"});

  // models list adds what it shows to what was cached.
  WriteFile(Cache("model-ids"), "old_model\n");
  ASSERT_EQ(env_.Run({"models", "list", "--output", "id"}).exit_status, 0);
  EXPECT_EQ(ReadFile(Cache("model-ids")), "kling_v2_6_i2v\nold_model\nseedance_2_0\n");

  // A listing that adds nothing leaves the file in place and marks it fresh:
  // completion then asks nothing.
  Age(Cache("model-ids"), std::chrono::hours(25));
  const auto inode = [this] {
    struct stat info {};
    EXPECT_EQ(::stat(Cache("model-ids").c_str(), &info), 0);
    return info.st_ino;
  };
  const auto before = inode();
  ASSERT_EQ(env_.Run({"models", "list", "--output", "id"}).exit_status, 0);
  EXPECT_EQ(inode(), before);
  server_.ClearRequests();
  EXPECT_EQ(env_.Run({"__complete", "run", ""}).out,
            "kling_v2_6_i2v\tK\nold_model\nseedance_2_0\tS\n:4\n");
  EXPECT_TRUE(server_.Requests().empty());

  // A day-old cache is replaced by the catalogue's answer during completion.
  Age(Cache("model-ids"), std::chrono::hours(25));
  server_.ClearRequests();
  EXPECT_EQ(env_.Run({"__complete", "models", "spec", ""}).out,
            "kling_v2_6_i2v\tK\nseedance_2_0\tS\n:4\n");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_NE(server_.Requests()[0].query.find("page_size=100"), std::string::npos);

  // skills find fills the slugs that skills add completes.
  ASSERT_EQ(env_.Run({"skills", "find", "p"}).exit_status, 0);
  server_.ClearRequests();
  EXPECT_EQ(env_.Run({"__complete", "skills", "add", "pp"}).out, "pptx\n:4\n");
  EXPECT_TRUE(server_.Requests().empty());

  // Without XDG_CACHE_HOME the cache lives in ~/.cache/lumora.
  env_.vars.erase("XDG_CACHE_HOME");
  ASSERT_EQ(env_.Run({"models", "list"}).exit_status, 0);
  EXPECT_EQ(ReadFile(env_.home() / ".cache/lumora/model-ids"), "kling_v2_6_i2v\nseedance_2_0\n");
}

// Whatever stands at the cache's place, completion reads at most the cache's
// limit from a regular file: a FIFO does not block it, a link to an endless
// device does not grow it, and a file over the limit is ignored whole.
TEST_F(ValueCompletion, OnlyARegularCacheFileWithinItsLimitIsRead) {
  env_.timeout = std::chrono::seconds(20);
  const auto cache = Cache("model-ids");
  std::filesystem::create_directories(cache.parent_path());
  std::string at_limit = "sora_2\n";
  at_limit += std::string((1 << 20) - at_limit.size() - 1, 'x') + "\n";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string out;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0); }, ":4\n"},
      {"device", [&] { std::filesystem::create_symlink("/dev/zero", cache); }, ":4\n"},
      {"exactly the limit", [&] { WriteFile(cache, at_limit); }, "sora_2\n:4\n"},
      {"one byte over", [&] { WriteFile(cache, at_limit + "y"); }, ":4\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(cache);
    c.make();
    const auto result = env_.Run({"__complete", "run", "so"});
    EXPECT_FALSE(result.timed_out) << c.name;
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    if (kPeakMemoryIsMeaningful) {
      EXPECT_LT(result.max_rss_kb, 64 * 1024) << c.name;
    }
  }
}

// Model IDs with control characters or broken UTF-8 are shown escaped by
// the listing but never stored, and never offered from a cache that has them.
TEST_F(ValueCompletion, NamesWithControlsOrBrokenUTF8AreNeitherStoredNorOffered) {
  server_.OnPrefix("GET", "/api/v1/skill/models", [](const RecordedRequest&) {
    return Reply{200, R"({"status":{"code":0,"message":"ok"},"data":{"models":[)"
                      R"({"id":"m\u009b2J","name":"C1"},{"id":"m\u00e9t\u00e9o","name":"M"},)"
                      R"({"id":"m\u0007bell","name":"B"}],"total":3,"page":1,)"
                      R"("page_size":100,"total_pages":1}})"};
  });
  const auto listed = env_.Run({"models", "list", "--output", "id"});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_EQ(listed.out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(ReadFile(Cache("model-ids")), "m\xc3\xa9t\xc3\xa9o\n");
  // The name rides along as the completion's description.
  EXPECT_EQ(env_.Run({"__complete", "run", "m"}).out, "m\xc3\xa9t\xc3\xa9o\tM\n:4\n");

  WriteFile(Cache("model-ids"),
            "m\xc2\x9b"
            "2J\nbad\xff\nm\xc2\x85x\nmodel_ok\n");
  EXPECT_EQ(env_.Run({"__complete", "run", "m"}).out, "model_ok\n:4\n");
}

const std::string kSpec =
    R"({"status":{"code":0,"message":"ok"},"data":{"model_id":"seedance_2_0",)"
    R"("api":{"endpoint":"http://127.0.0.1:1/x","method":"POST"},"parameters":[)"
    R"({"name":"prompt","type":"string","required":true,"description":"What\thappens\u001b[2J"},)"
    R"({"name":"resolution","type":"string","constraints":{"enum":["480p","720p"]}},)"
    R"({"name":"ratio","path":"input[0].params.ratio","type":"string",)"
    R"("constraints":{"enum":["16:9","1:1"]}},)"
    R"({"name":"camera","type":"object","children":[)"
    R"({"name":"zoom","path":"camera.zoom","type":"number"}]}]}})";

TEST_F(ValueCompletion, ParamNamesAndAllowedValuesComeFromTheModelsCachedSpec) {
  server_.On("GET", "/api/v1/skill/models/spark_dance_v2_0/spec", Reply{200, kSpec});
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      // Names go on with their value: no space after "=".
      {{"run", "seedance_2_0", "--param", "pr"}, "prompt=\tWhat happens\\x1b[2J\n:6\n"},
      {{"run", "seedance_2_0", "--param", ""},
       "camera=\ncamera.zoom=\nprompt=\tWhat happens\\x1b[2J\nratio=\nresolution=\n:6\n"},
      {{"run", "seedance_2_0", "--param", "resolution="}, "resolution=480p\nresolution=720p\n:4\n"},
      // By the name --param takes, not the parameter's place in the request body.
      {{"run", "seedance_2_0", "--param", "ra"}, "ratio=\n:6\n"},
      {{"run", "seedance_2_0", "--param", "ratio="}, "ratio=16:9\nratio=1:1\n:4\n"},
      {{"run", "seedance_2_0", "--param=resolution=7"}, "--param=resolution=720p\n:4\n"},
      {{"run", "--param", "pr"}, ":4\n"},  // no model yet
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(env_.Run(args).out, c.out) << c.words.back();
  }
  // One fetch filled the cache for all of them.
  EXPECT_EQ(server_.Requests().size(), 1u);

  // models spec fills it too, under the ID as typed.
  server_.On("GET", "/api/v1/skill/models/kirin_v2_6_i2v/spec", Reply{200, kSpec});
  ASSERT_EQ(env_.Run({"models", "spec", "kling_v2_6_i2v"}).exit_status, 0);
  server_.ClearRequests();
  EXPECT_EQ(env_.Run({"__complete", "run", "kling_v2_6_i2v", "--param", "res"}).out,
            "resolution=\n:6\n");
  EXPECT_TRUE(server_.Requests().empty());
}

// A name holding a bidirectional control would show differently from what it
// is: the listings escape it, so completion, which cannot, leaves it out.
// Descriptions are escaped as the listings escape them.
TEST_F(ValueCompletion, NamesWithBidiControlsAreNotOffered) {
  const std::string rlo = "\xe2\x80\xae";  // U+202E
  WriteFile(Cache("model-ids"), "m" + rlo + "gpj.exe\nmodel_ok\n");
  WriteFile(Cache("model-names"), "model_ok\tA" + rlo + "B\n");
  WriteFile(Cache("skill-slugs"), "s" + rlo + "x\nslug_ok\n");
  WriteFile(env_.home() / (".agents/skills/p" + rlo + "df/SKILL.md"), "---\nversion: 1\n---\n");
  WriteFile(env_.home() / ".agents/skills/pdf/SKILL.md", "---\nversion: 1\n---\n");
  WriteFile(env_.home() / ".local/state/lumora/tasks.jsonl",
            "{\"id\":\"t" + rlo + "1\",\"model\":\"m\",\"submitted_at\":1}\n"
            "{\"id\":\"t2\",\"model\":\"m\",\"submitted_at\":2}\n");
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"run", "m"}, "model_ok\tA\\u202eB\n:4\n"},
      {{"skills", "add", "s"}, "slug_ok\n:4\n"},
      {{"skills", "remove", "p"}, "pdf\tv1\n:4\n"},
      {{"task", "status", "t"}, "t2\n:4\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(env_.Run(args).out, c.out) << c.words.front();
  }
}

TEST_F(ValueCompletion, RemoveCompletesTheInstalledSlugs) {
  WriteFile(env_.home() / ".agents/skills/pdf/SKILL.md", "---\nversion: 1.2.0\n---\n");
  WriteFile(env_.home() / ".agents/skills/notes/README.md", "x");
  EXPECT_EQ(env_.Run({"__complete", "skills", "remove", ""}).out, "notes\npdf\tv1.2.0\n:4\n");
  EXPECT_EQ(env_.Run({"__complete", "skills", "remove", "p"}).out, "pdf\tv1.2.0\n:4\n");
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace lumora::testing
