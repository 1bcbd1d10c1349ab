// Black-box tests of saving results (--save), submitting without waiting
// (run --no-wait), waiting later (task wait) and the --param name check.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "generation_fixture.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {
namespace {

// The spec is looked up under spark_dance_v2_0 while runs name seedance_2_0; kLookupPath carries
// only the task id and is what task status and task wait request.
const char kSpecPath[] = "/api/v1/skill/models/spark_dance_v2_0/spec";
const char kSubmitPath[] = "/model/v1/generation/seedance_2_0";
const char kPollPath[] = "/model/v1/generation/seedance_2_0/task/t1";
const char kLookupPath[] = "/model/v1/generation/task/t1";

// Built with explicit lengths so the embedded zero byte is kept, which a plain string literal
// would cut short.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\x01pixels", 8);

// The names of the directory's direct entries as a sorted set, so comparisons ignore listing
// order.
std::set<std::string> Listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class SaveAndWait : public GenerationCommand {
 protected:
  // Every test has a stored key, the spec, a queued submit and four downloads: an .mp4 path, an
  // extensionless path served as image/png, a .wav path served as octet-stream, and an
  // extensionless octet-stream body.
  void SetUp() override {
    GenerationCommand::SetUp();
    StoreAPIKey("K");
    server_.On("GET", kSpecPath,
               Reply{200, R"({"status":{"code":0,"message":"ok"},"data":{)"
                          R"("model_id":"seedance_2_0","api":{"endpoint":")" +
                              server_.URL() + kSubmitPath +
                              R"(","method":"POST"},"parameters":[)"
                              R"({"name":"prompt","type":"string","required":true},)"
                              R"({"name":"resolution","type":"string"},)"
                              R"({"name":"camera","type":"object","children":[)"
                              R"({"name":"zoom","type":"number"}]}]}})"});
    server_.On("POST", kSubmitPath, Reply{200, R"({"id":"t1","status":"queued"})"});
    server_.On("GET", "/files/clip.mp4", Reply{200, "MP4-BYTES", "video/mp4"});
    server_.On("GET", "/files/cover", Reply{200, kPng, "image/png"});
    server_.On("GET", "/files/track.wav", Reply{200, "RIFF-WAV", "application/octet-stream"});
    server_.On("GET", "/files/blob", Reply{200, "??", "application/octet-stream"});
  }

  // A completed task whose outputs are the given paths on the fake server.
  std::string CompletedWith(const std::vector<std::string>& paths, const std::string& id = "t1") {
    std::string content;
    for (const auto& path : paths) {
      if (!content.empty()) content += ",";
      content += R"({"type":"video","url":")" + server_.URL() + path + R"("})";
    }
    return R"({"id":")" + id + R"(","status":"completed","progress":1,"output":[{"content":[)" +
           content + "]}]}";
  }

  // The --save target under HOME; it is not created here.
  std::filesystem::path Dir() const { return env_.home() / "out"; }
};

TEST_F(SaveAndWait, RunSavesEveryOutputWithoutOverwritingAndKeepsStdout) {
  const std::vector<std::string> files = {"/files/clip.mp4", "/files/cover", "/files/track.wav",
                                          "/files/blob"};
  server_.On("GET", kPollPath, Reply{200, CompletedWith(files)});
  const std::vector<std::string> base = {"run",      "seedance_2_0", "--param",
                                         "prompt=x", "--output",     "url"};
  // A run without --save gives the baseline that the saving run must match on standard output.
  const auto plain = env_.Run(base);
  ASSERT_EQ(plain.exit_status, 0) << plain.err;

  // An earlier file under the first name must survive.
  WriteFile(Dir() / "t1-1.mp4", "EARLIER");
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--save", Dir().string()});
  auto saved = env_.Run(args);
  ASSERT_EQ(saved.exit_status, 0) << saved.err;
  EXPECT_EQ(saved.out, plain.out);
  const std::string d = Dir().string();
  // Files are named after the task id and the output's position, and the taken name t1-1.mp4 gets
  // a -1 suffix. The extension comes from the URL path (.mp4, .wav), from the image/png type for
  // cover, and is .bin when neither tells.
  EXPECT_EQ(saved.err, plain.err + "Saved: " + d + "/t1-1-1.mp4\nSaved: " + d +
                           "/t1-2.png\nSaved: " + d + "/t1-3.wav\nSaved: " + d + "/t1-4.bin\n");
  EXPECT_EQ(ReadFile(Dir() / "t1-1.mp4"), "EARLIER");
  EXPECT_EQ(ReadFile(Dir() / "t1-1-1.mp4"), "MP4-BYTES");
  EXPECT_EQ(ReadFile(Dir() / "t1-2.png"), kPng);
  EXPECT_EQ(ReadFile(Dir() / "t1-3.wav"), "RIFF-WAV");
  EXPECT_EQ(ReadFile(Dir() / "t1-4.bin"), "??");
  EXPECT_EQ(Listing(Dir()),
            (std::set<std::string>{"t1-1.mp4", "t1-1-1.mp4", "t1-2.png", "t1-3.wav", "t1-4.bin"}));
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  // The directory created by --save has mode 0755 less the umask.
  EXPECT_EQ(std::filesystem::status(Dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755 & ~umask_now));

  // The API key goes to the service only, never to a download host.
  for (const auto& request : RequestsTo("/files/")) {
    EXPECT_FALSE(request.HasHeader("authorization")) << request.path;
  }
}

// The fourth output's file is t1-4.png, not t1-3: positions are kept across the two failed
// downloads, and the exit status is 1.
TEST_F(SaveAndWait, AFailedDownloadNamesURLAndStatusAfterKeepingTheOthers) {
  server_.On("GET", "/files/gone.mp4", Reply{404, "not here", "text/plain"});
  Reply dropped{200, ""};
  dropped.drop = true;
  // cut.mp4 answers with drop set, and the test expects no file to be left for it.
  server_.On("GET", "/files/cut.mp4", dropped);
  server_.On("GET", kLookupPath,
             Reply{200, CompletedWith({"/files/clip.mp4", "/files/gone.mp4", "/files/cut.mp4",
                                       "/files/cover"})});
  const auto result =
      env_.Run({"task", "status", "t1", "--output", "url", "--save", Dir().string()});
  EXPECT_EQ(result.exit_status, 1);
  // The result is printed all the same: what was not saved can be fetched again.
  EXPECT_EQ(result.out, server_.URL() + "/files/clip.mp4\n" + server_.URL() + "/files/gone.mp4\n" +
                            server_.URL() + "/files/cut.mp4\n" + server_.URL() + "/files/cover\n");
  const std::string d = Dir().string();
  // Only the start is matched: the saved files in order, then the 404 error; what is reported for
  // cut.mp4 after it is not checked.
  EXPECT_TRUE(result.err.starts_with("Saved: " + d + "/t1-1.mp4\nSaved: " + d +
                                     "/t1-4.png\nError: failed to download \"" + server_.URL() +
                                     "/files/gone.mp4\": HTTP 404\n"))
      << result.err;
  // Nothing half-written: the finished files only, no temporary leftovers.
  EXPECT_EQ(Listing(Dir()), (std::set<std::string>{"t1-1.mp4", "t1-4.png"}));
}

TEST_F(SaveAndWait, ARetriedDownloadThatStartsOverKeepsNoPartialCopy) {
  // The first answer is cut after 400 of 1000 bytes; the second ignores the
  // Range and sends the whole file again.
  std::string body;
  for (int i = 0; i < 1000; ++i) body += static_cast<char>('a' + i % 26);
  for (const char* retries : {"", "2"}) {
    // n counts the connections: the first gets 400 bytes against a Content-Length of 1000, every
    // later one the whole body.
    RawHttpServer files([&](std::size_t n, const std::string&) {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1000"
          "\r\nConnection: close\r\n\r\n";
      return n == 0 ? head + body.substr(0, 400) : head + body;
    });
    server_.On("GET", kLookupPath,
               Reply{200, R"({"id":"t1","status":"completed","progress":1,"output":[{"content":[)"
                          R"({"type":"video","url":")" +
                              files.URL() + R"(/clip.mp4"}]}]})"});
    // An empty value leaves retries off; 2 allows two more tries, hence attempt 2 of 3 in the
    // warning.
    env_.vars["LUMORA_MAX_RETRIES"] = retries;
    // Cleared so that each pass starts without the previous pass's file.
    std::filesystem::remove_all(Dir());
    const auto result =
        env_.Run({"task", "status", "t1", "--output", "url", "--save", Dir().string()});
    if (retries[0] == '\0') {
      // Nothing is retried unless asked for.
      EXPECT_EQ(result.exit_status, 1) << result.err;
      EXPECT_EQ(result.err.find("retrying"), std::string::npos) << result.err;
      EXPECT_TRUE(Listing(Dir()).empty());
      continue;
    }
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(result.err.starts_with("warning: Get \"" + files.URL() + "/clip.mp4\": "))
        << result.err;
    EXPECT_NE(result.err.find("(attempt 2 of 3)\nSaved: "), std::string::npos) << result.err;
    EXPECT_EQ(Listing(Dir()), std::set<std::string>{"t1-1.mp4"});
    // Exactly the 1000 bytes: the retry that started over replaced the 400 partial bytes instead
    // of being appended to them.
    EXPECT_EQ(ReadFile(Dir() / "t1-1.mp4"), body);
  }
}

TEST_F(SaveAndWait, NamesNeverComeFromTheServer) {
  // The id ../../t/x becomes ______t_x, each of its six dots and three slashes an underscore, and
  // HOME holds only .config and out, so nothing was written outside the save directory.
  server_.On("GET", kLookupPath, Reply{200, CompletedWith({"/files/cover"}, "../../t/x")});
  const auto result = env_.Run({"task", "status", "t1", "--save", Dir().string()});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(Listing(Dir()), std::set<std::string>{"______t_x-1.png"});
  EXPECT_EQ(Listing(env_.home()), (std::set<std::string>{".config", "out"}));
}

TEST_F(SaveAndWait, ImagesGenerateDecodesPicturesIntoFiles) {
  // The first is kPng in Base64; "QUJD" is "ABC".
  server_.On("POST", "/lumora-cli-proxy-api/images/generations",
             Reply{200, R"({"data":[{"b64_json":"iVBORw0KGgoAAXBpeGVscw=="},)"
                        R"({"b64_json":"QUJD"},{"url":")" +
                            server_.URL() + R"(/files/cover"}]})"});
  const std::vector<std::string> base = {"images", "generate", "--prompt", "cat"};
  const auto plain = env_.Run(base);
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--save", Dir().string()});
  const auto saved = env_.Run(args);
  ASSERT_EQ(saved.exit_status, 0) << saved.err;
  EXPECT_EQ(saved.out, plain.out);
  const std::string d = Dir().string();
  // Pictures are named image-N by position; the decoded first picture and the downloaded cover get
  // .png, while the decoded ABC, whose bytes tell nothing, gets .bin.
  EXPECT_EQ(saved.err, "Saved: " + d + "/image-1.png\nSaved: " + d + "/image-2.bin\nSaved: " + d +
                           "/image-3.png\n");
  EXPECT_EQ(ReadFile(Dir() / "image-1.png"), kPng);
  EXPECT_EQ(ReadFile(Dir() / "image-2.bin"), "ABC");
  EXPECT_EQ(ReadFile(Dir() / "image-3.png"), kPng);

  // The image road of `run` saves the same way, next to what is there.
  const auto run = env_.Run({"run", "gpt-image-2", "--param", "prompt=cat", "--save", d});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // All three names are taken by the previous command, so each gets -1.
  EXPECT_EQ(run.err, "Saved: " + d + "/image-1-1.png\nSaved: " + d + "/image-2-1.bin\nSaved: " + d +
                         "/image-3-1.png\n");
}

TEST_F(SaveAndWait, NoWaitPrintsOnlyTheTaskID) {
  auto result = env_.Run({"run", "seedance_2_0", "--param", "prompt=x", "--no-wait"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // Only the task id reaches standard output, and no poll is sent.
  EXPECT_EQ(result.out, "t1\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(RequestsTo(kPollPath).size(), 0u);
  EXPECT_EQ(RequestsTo(kSubmitPath).size(), 1u);

  server_.ClearRequests();
  result = env_.Run({"run", "gpt-image-2", "--param", "prompt=x", "--no-wait"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  // Only the error line is checked exactly; the usage text after it is taken from the output
  // itself.
  EXPECT_EQ(result.err,
            "Error: --no-wait does not apply to gpt-image-2: image models answer at "
            "once, without a task\n" +
                result.err.substr(result.err.find("Usage:")));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SaveAndWait, TaskWaitCompletesATaskThatRunGaveUpOn) {
  // The poll keeps answering in_progress, so the run ends on its one-second limit.
  server_.On("GET", kPollPath, Reply{200, R"({"id":"t1","status":"in_progress","progress":0.2})"});
  auto run = env_.Run({"run", "seedance_2_0", "--param", "prompt=x", "--timeout", "1"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("Error: task t1 timed out waiting for result\n"), std::string::npos)
      << run.err;

  // task wait asks the task-only lookup path, not the model's poll path that still answers
  // in_progress.
  server_.On("GET", kLookupPath, Reply{200, CompletedWith({"/files/clip.mp4"})});
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"", "Status: completed\nURL: " + server_.URL() + "/files/clip.mp4\n"},
      {"url", server_.URL() + "/files/clip.mp4\n"},
  };
  for (const auto& [form, out] : forms) {
    // An empty --output value gives the default text form.
    auto wait = env_.Run({"task", "wait", "t1", "--output", form, "--save", Dir().string()});
    EXPECT_EQ(wait.exit_status, 0) << wait.err;
    EXPECT_EQ(wait.out, out);
    EXPECT_TRUE(wait.err.starts_with("Waiting for result...\nProgress: 100%\nSaved: ")) << wait.err;
  }
  // The first wait's file is t1-1.mp4, and the second wait, saving the same output again, gets
  // t1-1-1.mp4.
  EXPECT_EQ(Listing(Dir()), (std::set<std::string>{"t1-1.mp4", "t1-1-1.mp4"}));
  for (const auto& request : RequestsTo(kLookupPath)) {
    EXPECT_EQ(request.Header("authorization"), "Bearer K");
  }
}

TEST_F(SaveAndWait, TaskWaitFailures) {
  const std::string usage_marker = "Usage:\n  lumora task wait <task_id> [flags]\n";
  struct Case {
    Reply lookup;
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {Reply{200, R"({"id":"t1","status":"failed","error":{"error_message":"boom"}})"},
       {},
       "Error: task t1 failed: boom\n"},
      {Reply{200, R"({"id":"t1","status":"in_progress"})"},
       {"--timeout", "0"},
       "Error: task t1 timed out waiting for result\n  Hint: Resume with: lumora task wait t1\n"},
      {Reply{404, R"({"message":"no such task"})"},
       {},
       "Error: failed to fetch task t1: HTTP 404: no such task\n"},
  };
  for (const auto& c : cases) {
    server_.On("GET", kLookupPath, c.lookup);
    std::vector<std::string> args = {"task", "wait", "t1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto result = env_.Run(args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    // Each error must be followed directly by the usage of task wait.
    EXPECT_NE(result.err.find(c.error + usage_marker), std::string::npos) << result.err;
  }
}

// Saved files are created like any new file, 0666 less the umask: a
// private umask keeps them private even in a world-writable directory.
TEST_F(SaveAndWait, SavedFilesFollowTheUmask) {
  server_.On("GET", kLookupPath, Reply{200, CompletedWith({"/files/clip.mp4"})});
  const auto shared = env_.home() / "shared";
  std::filesystem::create_directories(shared);
  // 01777 makes the directory world-writable with the sticky bit, which must not widen the mode of
  // the saved file.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // The test's own umask is saved for the end; the child inherits the umask, so it is set just
  // around each run.
  const mode_t before = ::umask(0);
  for (const auto& [mask, mode] :
       {std::pair<mode_t, mode_t>{077, 0600}, {022, 0644}, {002, 0664}}) {
    // Emptied on each pass so the file is always created new under the name t1-1.mp4.
    for (const auto& entry : std::filesystem::directory_iterator(shared)) {
      std::filesystem::remove(entry.path());
    }
    ::umask(mask);
    const auto result = env_.Run({"task", "wait", "t1", "--save", shared.string()});
    ::umask(0);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    struct stat st {};
    ASSERT_EQ(::stat((shared / "t1-1.mp4").c_str(), &st), 0) << result.err;
    // Masked with 07777 to compare only the permission bits, not the file type.
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mask;
    EXPECT_EQ(ReadFile(shared / "t1-1.mp4"), "MP4-BYTES");
  }
  ::umask(before);
}

TEST_F(SaveAndWait, UnknownParamNamesWarnOrFailWhenStrict) {
  // An empty output list, so the run completes without any download.
  server_.On("GET", kPollPath, Reply{200, CompletedWith({})});
  const std::vector<std::string> args = {
      "run",     "seedance_2_0",  "--param", "prompt=x",  "--param", "resolutoin=720p",
      "--param", "camera.zoon=2", "--param", "flavour=1", "--param", "camera.zoom=1.5"};
  // Warnings come sorted by name, not in argument order, and a misspelling close to a known name,
  // a dotted child included, gets a suggestion; flavour gets none.
  const std::string warnings =
      "warning: parameter \"camera.zoon\" is not in the spec of seedance_2_0 and is not sent "
      "(did you mean \"camera.zoom\"?)\n"
      "warning: parameter \"flavour\" is not in the spec of seedance_2_0 and is not sent\n"
      "warning: parameter \"resolutoin\" is not in the spec of seedance_2_0 and is not sent "
      "(did you mean \"resolution\"?)\n";
  auto result = env_.Run(args);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(result.err.starts_with(warnings + "Task submitted: t1\n")) << result.err;
  // The warning says the value is not sent: it must not be.
  std::vector<RecordedRequest> submitted;
  for (const auto& request : RequestsTo(kSubmitPath)) {
    if (request.method == "POST") submitted.push_back(request);
  }
  ASSERT_EQ(submitted.size(), 1u);
  for (const char* dropped : {"flavour", "resolutoin", "zoon"}) {
    // Searching for zoon rather than camera.zoon also catches the value sent in nested form.
    EXPECT_EQ(submitted[0].body.find(dropped), std::string::npos) << submitted[0].body;
  }

  server_.ClearRequests();
  std::vector<std::string> strict = args;
  strict.push_back("--strict-params");
  result = env_.Run(strict);
  EXPECT_EQ(result.exit_status, 1);
  // Strict mode stops at the first unknown name in the same sorted order, and no submit is sent.
  EXPECT_TRUE(result.err.starts_with(
      "Error: parameter \"camera.zoon\" is not in the spec of seedance_2_0 (did you mean "
      "\"camera.zoom\"?)\nUsage:"))
      << result.err;
  EXPECT_EQ(RequestsTo(kSubmitPath).size(), 0u);

  // Known names alone: no warning, and --strict-params changes nothing.
  result = env_.Run({"run", "seedance_2_0", "--param", "prompt=x", "--strict-params"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(result.err.starts_with("Task submitted: t1\n")) << result.err;
}

}  // namespace
}  // namespace lumora::testing
