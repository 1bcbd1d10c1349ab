// Black-box tests of keeping paid work: the checks made before anything is
// submitted, results printed and kept when saving fails, the task journal
// with task list and --last, Ctrl-C while waiting, and local files as
// parameter values (--param key=@path).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "generation_fixture.hpp"
#include "platform/crypto.hpp"

namespace lumora::testing {
namespace {

namespace fs = std::filesystem;

// The service's model spec for the model that run seedance_2_0 submits to; SetUp serves it so the
// command learns the submit endpoint and parameter types from this server.
const char kSpecPath[] = "/api/v1/skill/models/spark_dance_v2_0/spec";
const char kSubmitPath[] = "/model/v1/generation/seedance_2_0";
// The poll path of task t1 is the submit path plus "/task/t1", so RequestsTo(kSubmitPath) also
// matches polls; Submissions keeps only the POSTs for that reason.
const char kPollPath[] = "/model/v1/generation/seedance_2_0/task/t1";
// Task lookups by ID alone, as made by task list --refresh and by task status or wait with --last;
// the task ID is appended.
const char kLookupPrefix[] = "/model/v1/generation/task/";
// Picture generation endpoint: its reply carries the pictures inline as b64_json, and no task is
// created for it.
const char kGenerations[] = "/lumora-cli-proxy-api/images/generations";
// Upload endpoint for local files given as @path and for generated pictures; it answers with a
// cdn_url.
const char kUpload[] = "/internal/assets/upload/base64";

// Sixteen bytes: the eight-byte PNG signature followed by eight more; the upload test expects a
// mime_type_hint of image/png for it, and other tests append to it to make larger or distinct
// pictures.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\x01pixels", 8);

// A tmpfs mounted for one test (the tests run as root), unmounted after it.
class Tmpfs {
 public:
  // Mounting needs root; on failure mounted() is false and error() gives the reason, which the
  // tests print before stopping with ASSERT_TRUE. Flags such as MS_RDONLY make a read-only file
  // system, and options carry the size limit.
  Tmpfs(const fs::path& where, const std::string& options, unsigned long flags = 0)
      : where_(where) {
    // The mount point must exist before mount() is called; create_directories makes any missing
    // parents too.
    fs::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", flags, options.c_str()) == 0;
    // errno is read straight after mount() so a later call cannot overwrite it.
    error_ = errno;
  }
  // MNT_DETACH unmounts lazily, so a file still open under the mount point does not make the
  // unmount fail at the end of the test.
  ~Tmpfs() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string error() const { return std::strerror(error_); }

  // Fills the file system to the last byte.
  void Fill() const {
    // Blocks of 4096 bytes are written until one fails, then single bytes fill whatever space is
    // left, so that not even one more byte fits and any write into the directory fails with "no
    // space left on device".
    const int fd = ::open((where_ / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  int error_ = 0;
};

// Builds a completed task reply whose single output lists one video entry per URL; for {"u1","u2"}
// the content is {"type":"video","url":"u1"},{"type":"video","url":"u2"}, and for an empty list
// the content array is empty.
std::string completedWith(const std::string& id, const std::vector<std::string>& urls) {
  std::string content;
  for (const auto& url : urls) {
    if (!content.empty()) content += ",";
    content += R"({"type":"video","url":")" + url + R"("})";
  }
  return R"({"id":")" + id + R"(","status":"completed","progress":1,"output":[{"content":[)" +
         content + "]}]}";
}

class PaidWork : public GenerationCommand {
 protected:
  void SetUp() override {
    // The base fixture runs first so that env_ and server_ exist before the key, the state
    // directory and the routes are set.
    GenerationCommand::SetUp();
    // The key "K" is what the upload test expects to see sent as "Bearer K".
    StoreAPIKey("K");
    // Points the state directory at home/state, so the journal, outputs and unsaved folders live
    // under the test's own home and Journal() can find them.
    env_.vars["XDG_STATE_HOME"] = (env_.home() / "state").string();
    // The spec's parameters give prompt as required, image as a string or array, duration as an
    // int and camera as an object with a mask child, which is what lets --param camera.mask=... be
    // nested in the submitted params.
    server_.On("GET", kSpecPath,
               Reply{200, R"({"status":{"code":0,"message":"ok"},"data":{)"
                          R"("model_id":"seedance_2_0","api":{"endpoint":")" +
                              server_.URL() + kSubmitPath +
                              R"(","method":"POST"},"parameters":[)"
                              R"({"name":"prompt","type":"string","required":true},)"
                              R"({"name":"image","type":"string | array"},)"
                              R"({"name":"duration","type":"int"},)"
                              R"({"name":"camera","type":"object","children":[)"
                              R"({"name":"mask","type":"string"}]}]}})"});
    // Every submission gets task t1 unless a test installs its own handler for this path.
    server_.On("POST", kSubmitPath, Reply{200, R"({"id":"t1","status":"queued"})"});
    // The file that completed tasks point to; tests that download it save its bytes as an .mp4.
    server_.On("GET", "/files/clip.mp4", Reply{200, "MP4-BYTES", "video/mp4"});
  }

  // The task creations (the polls share their path's start).
  std::vector<RecordedRequest> Submissions() const {
    // RequestsTo matches by path start, so polls of /task/t1 come back too and are dropped here by
    // method.
    std::vector<RecordedRequest> out;
    for (auto& r : RequestsTo(kSubmitPath)) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  // Matches XDG_STATE_HOME as set in SetUp, with the program's lumora/tasks.jsonl under it.
  fs::path Journal() const { return env_.home() / "state/lumora/tasks.jsonl"; }

  // The journal as `task list --output json` shows it.
  nlohmann::json Listed(std::vector<std::string> flags = {}) {
    // Extra flags such as --status or --refresh go after the fixed ones, so the command is always
    // "task list --output json ...".
    std::vector<std::string> args = {"task", "list", "--output", "json"};
    args.insert(args.end(), flags.begin(), flags.end());
    const auto result = env_.Run(args);
    // A failed listing is reported here with its standard error, before the output is parsed as
    // JSON.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return nlohmann::json::parse(result.out);
  }

  std::vector<std::string> run(std::vector<std::string> extra) const {
    // Every run starts with the required prompt, so the tests only add what they are about; for
    // run({"--no-wait"}) the full argument list is run seedance_2_0 --param prompt=x --no-wait.
    std::vector<std::string> args = {"run", "seedance_2_0", "--param", "prompt=x"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

TEST_F(PaidWork, UnusableSaveDirectoriesAreRefusedBeforeAnythingIsPaidFor) {
  const fs::path home = env_.home();
  WriteFile(home / "afile", "x");
  // The link points into a directory that does not exist, so the save directory would have to be
  // created through a dangling link.
  fs::create_symlink(home / "missing/target", home / "dangling");
  // Read-only through MS_RDONLY, so the directory exists but no file can be written into it.
  Tmpfs readonly(home / "ro", "size=64k", MS_RDONLY);
  ASSERT_TRUE(readonly.mounted()) << "mount tmpfs: " << readonly.error();
  Tmpfs full(home / "full", "size=64k");
  ASSERT_TRUE(full.mounted()) << "mount tmpfs: " << full.error();
  // Filled to the last byte, so even the program's small test write before submitting fails.
  full.Fill();

  const std::string h = home.string();
  // Each pair is a save directory and the reason the error must give; the second case shows that
  // the reason names the first element that is not a directory (afile), not the full path asked
  // for.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {h + "/afile", "mkdir " + h + "/afile: not a directory"},
      {h + "/afile/sub", "mkdir " + h + "/afile: not a directory"},
      {h + "/dangling", "mkdir " + h + "/dangling: a symbolic link to a missing target"},
      {h + "/ro", "write " + h + "/ro: read-only file system"},
      {h + "/full", "write " + h + "/full: no space left on device"},
  };
  for (const auto& [dir, reason] : cases) {
    // Each directory is tried on both paid paths, a task-based run and a picture generation, and
    // both must refuse it the same way.
    for (const auto& args :
         {run({"--save", dir}),
          std::vector<std::string>{"images", "generate", "--prompt", "x", "--save", dir}}) {
      // Cleared for each attempt so that the submission and generation checks below see only this
      // command's requests.
      server_.ClearRequests();
      const auto result = env_.Run(args);
      EXPECT_EQ(result.exit_status, 1) << dir;
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(result.err.starts_with("Error: cannot save into " + dir + ": " + reason +
                                         "\n  Hint: nothing was submitted; give --save a "
                                         "directory that can be written\nUsage:"))
          << result.err;
      // Nothing may reach either paid endpoint: the check on the directory must come before any
      // request.
      EXPECT_TRUE(Submissions().empty()) << dir;
      EXPECT_TRUE(RequestsTo(kGenerations).empty()) << dir;
    }
  }
  // An unknown output form of a picture is refused before it is paid for too.
  server_.ClearRequests();
  // No --save here; an unknown --output form must also fail before the generation request, which
  // is shown by the server having received no request at all.
  const auto yaml = env_.Run({"images", "generate", "--prompt", "x", "--output", "yaml"});
  EXPECT_EQ(yaml.exit_status, 1);
  EXPECT_TRUE(yaml.err.starts_with("Error: unsupported output format \"yaml\"\n")) << yaml.err;
  // Requests() is empty, so not even the spec or any other lookup was sent.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(PaidWork, AFailedDownloadStillPrintsTheResultAndSaysHowToSaveAgain) {
  // The second output file is missing on the server, so the first download succeeds and the second
  // fails.
  server_.On("GET", "/files/gone.mp4", Reply{404, "no", "text/plain"});
  server_.On("GET", kPollPath,
             Reply{200, completedWith("t1", {server_.URL() + "/files/clip.mp4",
                                             server_.URL() + "/files/gone.mp4"})});
  // A directory name with a space, which makes the resume hint quote the path.
  const std::string dir = (env_.home() / "my out").string();
  const auto result = env_.Run(run({"--output", "url", "--save", dir}));
  EXPECT_EQ(result.exit_status, 1);
  // Both URLs are printed on standard output even though saving one failed, so the result is not
  // lost.
  EXPECT_EQ(result.out, server_.URL() + "/files/clip.mp4\n" + server_.URL() + "/files/gone.mp4\n");
  // The first file is saved as t1-1.mp4 (task ID, then its place in the output), then the error
  // names the failed URL and the hint gives a task wait command with the path in single quotes.
  EXPECT_NE(
      result.err.find("Saved: " + dir + "/t1-1.mp4\nError: failed to download \"" + server_.URL() +
                      "/files/gone.mp4\": HTTP 404\n  Hint: the task t1 succeeded; save it "
                      "again with: lumora task wait t1 --save '" +
                      dir + "'\nUsage:"),
      std::string::npos)
      << result.err;
}

TEST_F(PaidWork, PicturesThatCannotBeSavedAreKeptInTheStateDirectory) {
  // Passes the check before the generation (one page fits), not the picture.
  Tmpfs small(env_.home() / "small", "size=64k");
  // The tmpfs is 64 KiB, enough for the check the program makes before generating but far too
  // small for a picture of about 300 KiB.
  ASSERT_TRUE(small.mounted()) << "mount tmpfs: " << small.error();
  // The PNG bytes plus 300 KiB of filler, so writing the picture into the small tmpfs fails with
  // no space left.
  const std::string picture = kPng + std::string(300 * 1024, 'p');
  server_.On("POST", kGenerations,
             Reply{200, R"({"output_format":"png","data":[{"b64_json":")" +
                            crypto::Base64(picture) + R"("}]})"});
  const std::string dir = (env_.home() / "small").string();
  const auto result = env_.Run({"images", "generate", "--prompt", "x", "--save", dir});
  EXPECT_EQ(result.exit_status, 1);
  // The summary on standard output is printed in full even though the save fails; the length is
  // that of the base64 text, not of the picture.
  EXPECT_EQ(result.out, "Images: 1\nOutput format: png\nImage 1 b64_json length: " +
                            std::to_string(crypto::Base64(picture).size()) + "\n");
  // The picture that could not be written is kept here, under the state directory, with the same
  // name it would have had.
  const fs::path kept = env_.home() / "state/lumora/unsaved/image-1.png";
  EXPECT_EQ(ReadFile(kept), picture);
  // The unsaved folder is readable by its owner only (0700).
  EXPECT_EQ(fs::status(kept.parent_path()).permissions() & fs::perms::all, fs::perms(0700));
  // Standard error first reports the kept copy as saved, then the failed write of a temporary
  // .lumora-save- file in the chosen directory.
  EXPECT_TRUE(result.err.starts_with("Saved: " + kept.string() + "\nError: write " + dir +
                                     "/.lumora-save-"))
      << result.err;
  // The hint names the kept file, so the user can find the paid picture.
  EXPECT_NE(result.err.find(": no space left on device\n  Hint: the unsaved pictures were kept "
                            "in: " +
                            kept.string() + "\n"),
            std::string::npos)
      << result.err;
  // One generation request: saving failed but nothing was requested again.
  EXPECT_EQ(RequestsTo(kGenerations).size(), 1u);
}

// The files directly in `dir`, sorted by name.
std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  // The error_code form of directory_iterator leaves the list empty for a directory that does not
  // exist instead of throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path());
  // Sorting by name gives a fixed order, which the outputs test relies on to tell picture 1 from
  // picture 2.
  std::sort(out.begin(), out.end());
  return out;
}

// An upload that fails after the generation was paid for keeps the pictures
// and says what failed, for images generate and run on an image model alike.
TEST_F(PaidWork, AFailedUploadKeepsThePicturesAndSaysTheUploadFailed) {
  // Two distinct pictures, so the test can check that each kept file holds the right one.
  const std::string first = kPng + "first";
  const std::string second = kPng + "second";
  server_.On("POST", kGenerations,
             Reply{200, R"({"output_format":"png","data":[{"b64_json":")" + crypto::Base64(first) +
                            R"("},{"b64_json":")" + crypto::Base64(second) + R"("}]})"});
  // Every upload fails with HTTP 500, after the generation reply has already arrived.
  server_.On("POST", kUpload, Reply{500, "store down", "text/plain"});
  const fs::path unsaved = env_.home() / "state/lumora/unsaved";
  // The same failure is checked through images generate and through run on the image model
  // gpt-image-2.
  const std::vector<std::string> commands[] = {
      {"images", "generate", "--prompt", "x", "--output", "url"},
      {"run", "gpt-image-2", "--param", "prompt=x", "--output", "url"},
  };
  for (const auto& args : commands) {
    // Removed before each command so the files read below come from this run, not the previous
    // one.
    fs::remove_all(unsaved);
    server_.ClearRequests();
    const auto result = env_.Run(args);
    EXPECT_EQ(result.exit_status, 1) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    // Both kept paths, joined by ", " in the order of the pictures.
    const std::string kept = (unsaved / "image-1.png").string() + ", " +
                             (unsaved / "image-2.png").string();
    EXPECT_NE(result.err.find("Error: upload failed after a successful generation: HTTP 500: "
                              "store down\n  Hint: the pictures were kept in: " +
                              kept + "\n"),
              std::string::npos)
        << result.err;
    // The error must blame the upload, not the generation, since the generation itself succeeded.
    EXPECT_EQ(result.err.find("generation request failed"), std::string::npos) << result.err;
    EXPECT_EQ(ReadFile(unsaved / "image-1.png"), first) << args[0];
    EXPECT_EQ(ReadFile(unsaved / "image-2.png"), second) << args[0];
    // Paid once: the generation is not sent again.
    EXPECT_EQ(RequestsTo(kGenerations).size(), 1u) << args[0];
  }
}

// Without --save every picture is kept in the outputs folder, one "Saved:"
// line each on standard error, standard output as it was; the folder is
// trimmed to 1 GiB, oldest first; LUMORA_KEEP_OUTPUTS=0 keeps nothing and
// any other value is refused before anything is paid for.
TEST_F(PaidWork, PicturesWithoutSaveAreKeptInTheOutputsFolder) {
  // A picture of about 1 KiB, written twice by one generation.
  const std::string picture = kPng + std::string(1000, 'p');
  const std::string b64 = crypto::Base64(picture);
  server_.On("POST", kGenerations,
             Reply{200, R"({"output_format":"png","data":[{"b64_json":")" + b64 +
                            R"("},{"b64_json":")" + b64 + R"("}]})"});
  const fs::path outputs = env_.home() / "state/lumora/outputs";
  // Older pictures: a large one (sparse, so it costs no disk) that must go
  // once the folder passes its limit, and a small one that may stay.
  fs::create_directories(outputs);
  {
    // An empty file grown to 1 GiB with resize_file, which leaves it sparse.
    std::ofstream(outputs / "image-old-big.png").close();
    fs::resize_file(outputs / "image-old-big.png", std::uintmax_t{1} << 30);
    WriteFile(outputs / "image-old-small.png", "small");
    // Dated two days back; the small file is one hour newer, so the big one is the oldest and goes
    // first.
    const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(outputs / "image-old-big.png", old);
    fs::last_write_time(outputs / "image-old-small.png", old + std::chrono::hours(1));
  }
  const std::string summary = "Images: 2\nOutput format: png\nImage 1 b64_json length: " +
                              std::to_string(b64.size()) + "\nImage 2 b64_json length: " +
                              std::to_string(b64.size()) + "\n";
  // Without --save and without LUMORA_KEEP_OUTPUTS the pictures go to the outputs folder.
  auto result = env_.Run({"images", "generate", "--prompt", "x"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, summary);
  std::vector<fs::path> kept;
  // New pictures are picked out by the "image-2" prefix, which neither old file's name has.
  for (const auto& path : FilesIn(outputs)) {
    if (path.filename().string().starts_with("image-2")) kept.push_back(path);
  }
  ASSERT_EQ(kept.size(), 2u);
  // Standard error holds only the two "Saved:" lines, in the order of the pictures.
  EXPECT_EQ(result.err, "Saved: " + kept[0].string() + "\nSaved: " + kept[1].string() + "\n");
  EXPECT_TRUE(kept[0].filename().string().ends_with("-1.png")) << kept[0];
  EXPECT_TRUE(kept[1].filename().string().ends_with("-2.png")) << kept[1];
  for (const auto& path : kept) EXPECT_EQ(ReadFile(path), picture);
  // The new pictures push the folder over 1 GiB (the 1 GiB file plus about 2 KiB), so the oldest
  // file is removed, which brings it back under the limit and lets the small one stay.
  EXPECT_FALSE(fs::exists(outputs / "image-old-big.png"));
  EXPECT_TRUE(fs::exists(outputs / "image-old-small.png"));

  // With keeping turned off no "Saved:" lines appear and the folder still holds three files: two
  // new pictures and the small old one.
  env_.vars["LUMORA_KEEP_OUTPUTS"] = "0";
  result = env_.Run({"images", "generate", "--prompt", "x"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, summary);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(FilesIn(outputs).size(), 3u);

  server_.ClearRequests();
  // Any value but 0 or 1 is refused, and the empty request log shows the refusal came before the
  // generation.
  env_.vars["LUMORA_KEEP_OUTPUTS"] = "yes";
  result = env_.Run({"images", "generate", "--prompt", "x"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.starts_with(
      "Error: LUMORA_KEEP_OUTPUTS must be 0 or 1, not \"yes\"\nUsage:"))
      << result.err;
  EXPECT_TRUE(server_.Requests().empty());
}

// A download killed mid-way leaves its temporary file; the next run into the
// folder removes it, but never the file of a run still writing.
TEST_F(PaidWork, TemporaryFilesOfKilledSavesAreRemovedByTheNextRun) {
  const fs::path dir = env_.home() / "out";
  fs::create_directories(dir);
  // Three leftover temporary files: stale is old and unlocked, live is old but locked, fresh is
  // new.
  const fs::path stale = dir / ".lumora-save-AbC123";
  const fs::path live = dir / ".lumora-save-DeF456";
  const fs::path fresh = dir / ".lumora-save-GhI789";
  for (const auto& path : {stale, live, fresh}) WriteFile(path, "partial");
  // Five minutes back, which must count as old enough to judge; fresh keeps its current time.
  const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  fs::last_write_time(stale, old);
  fs::last_write_time(live, old);
  // A run still writing holds its file locked.
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  server_.On("POST", kGenerations,
             Reply{200, R"({"output_format":"png","data":[{"b64_json":")" +
                            crypto::Base64(kPng) + R"("}]})"});
  // The descriptor is closed only after the run, so the lock is held for all of it.
  const auto result = env_.Run({"images", "generate", "--prompt", "x", "--save", dir.string()});
  ::close(held);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(fresh));  // too new to judge
  // The run's own picture is written in full beside the files that stayed.
  EXPECT_EQ(ReadFile(dir / "image-1.png"), kPng);
}

// A value outside what the program's own flags and settings take is refused,
// naming what they take, before anything is sent.
TEST_F(PaidWork, OwnFlagsAndSettingsOutsideTheirValuesAreRefusedBeforeAnythingIsSent) {
  // A journal whose latest status for t1 is "processing", a value the service gave and not one of
  // the program's own, so that --status processing must be accepted.
  WriteFile(Journal(), "{\"id\":\"t1\",\"model\":\"m\",\"submitted_at\":1}\n"
                       "{\"id\":\"t1\",\"status\":\"processing\",\"updated_at\":2}\n");
  const std::string lines = (env_.home() / "lines.jsonl").string();
  // A one-line batch file, so the batch cases fail on their flags alone and not on their input.
  WriteFile(lines, "{\"model\":\"seedance_2_0\",\"params\":{\"prompt\":\"x\"}}\n");
  // Each case gives the arguments, environment variables set for that run only, and the expected
  // error text after "Error: ".
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"task", "list", "--status", "bogus"}, {},
       "--status must be one of submitted, queued, in_progress, completed, failed, processing, "
       "not \"bogus\""},
      // A status the service gave a task is one the filter takes.
      {{"task", "list", "--status", "processing"}, {}, ""},
      {{"models", "spec", "seedance_2_0"}, {{"LUMORA_MAX_RETRIES", "junk"}},
       "LUMORA_MAX_RETRIES must be a whole number from 0 to 100, not \"junk\""},
      {{"models", "spec", "seedance_2_0"}, {{"LUMORA_MAX_RETRIES", "101"}},
       "LUMORA_MAX_RETRIES must be a whole number from 0 to 100, not \"101\""},
      {{"models", "spec", "seedance_2_0"}, {{"LUMORA_MAX_RETRIES", "-1"}},
       "LUMORA_MAX_RETRIES must be a whole number from 0 to 100, not \"-1\""},
      {{"models", "spec", "seedance_2_0"}, {{"LUMORA_MAX_RETRIES", "100"}}, ""},
      {{"models", "spec", "seedance_2_0"}, {{"LUMORA_HTTP_VERSION", "3"}},
       "LUMORA_HTTP_VERSION must be 1.1 or 2, not \"3\""},
      {{"models", "spec", "seedance_2_0"}, {{"LUMORA_HTTP_VERSION", "1.1"}}, ""},
      {{"batch", lines, "--concurrency", "0"}, {}, "--concurrency must be from 1 to 1000"},
      {{"batch", lines, "--concurrency", "1001"}, {}, "--concurrency must be from 1 to 1000"},
      {{"batch", lines, "--timeout", "0"}, {}, "--timeout must be at least 1 second"},
      {{"batch", lines, "--poll-interval", "0"}, {}, "--poll-interval must be at least 1 second"},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    // The variables are set just for this run and erased right after, so a value from one case
    // does not reach the next.
    for (const auto& [name, value] : c.vars) env_.vars[name] = value;
    const auto result = env_.Run(c.args);
    for (const auto& [name, value] : c.vars) env_.vars.erase(name);
    // The label names the variables and arguments of the case, so a failure message shows which
    // case broke.
    std::string label;
    for (const auto& [name, value] : c.vars) label += name + "=" + value + " ";
    for (const auto& arg : c.args) label += arg + " ";
    // Accepted values must give exit status 0; their output is not checked further.
    if (c.error.empty()) {
      EXPECT_EQ(result.exit_status, 0) << label << result.err;
      continue;
    }
    EXPECT_EQ(result.exit_status, 1) << label;
    EXPECT_EQ(result.out, "") << label;
    EXPECT_TRUE(result.err.starts_with("Error: " + c.error + "\n")) << label << result.err;
    // Refused values must send no request at all, spec lookups included.
    EXPECT_TRUE(server_.Requests().empty()) << label;
  }
  // The version is told whatever the settings say.
  env_.vars["LUMORA_MAX_RETRIES"] = "junk";
  EXPECT_EQ(env_.Run({"version"}).exit_status, 0);
}

// Columns a text of ASCII, é and 文 takes on a terminal.
int Columns(const std::string& text) {
  int columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The length of a UTF-8 sequence from its first byte: below 0x80 one byte, below 0xe0 two,
    // else three. That covers the é (0xc3, two bytes, one column) and 文 (0xe6, three bytes, two
    // columns) used here, and nothing longer.
    const std::size_t length = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : 3;
    // Three-byte characters are counted as two columns wide and all others as one.
    columns += length == 3 ? 2 : 1;
    i += length;
  }
  return columns;
}

// Repeats a text; a count of zero or less gives an empty string.
std::string Repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// Long IDs are cut between characters, to 45 columns and "...", and the
// columns after them line up on the screen.
TEST_F(PaidWork, TaskListCutsCellsBetweenCharactersByColumns) {
  // Sixty é take 60 columns and 120 bytes, so a cut by bytes would fall in the middle of a
  // character.
  const std::string accented = Repeat("\xc3\xa9", 60);  // é: one column, two bytes
  const std::string wide = Repeat("\xe6\x96\x87", 30);  // 文: two columns, three bytes
  // Three tasks with growing submitted_at, so the list shows short, then wide, then accented.
  WriteFile(Journal(), "{\"id\":\"" + accented + "\",\"model\":\"m\",\"submitted_at\":1}\n" +
                           "{\"id\":\"" + wide + "\",\"model\":\"m\",\"submitted_at\":2}\n" +
                           "{\"id\":\"short\",\"model\":\"m\",\"submitted_at\":3}\n");
  const auto result = env_.Run({"task", "list"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> lines;
  // Splits the output on newlines; the loop relies on the output ending with "\n".
  for (std::size_t at = 0; at < result.out.size();) {
    const std::size_t end = result.out.find('\n', at);
    lines.push_back(result.out.substr(at, end - at));
    at = end + 1;
  }
  // A header, three task rows and the total line.
  ASSERT_EQ(lines.size(), 5u) << result.out;
  EXPECT_EQ(lines[4], "Total cost: not known");
  EXPECT_TRUE(lines[1].starts_with("short ")) << lines[1];
  // The wide ID is cut to 22 characters (44 columns), since a 23rd would make 46 and pass the
  // 45-column limit; with "..." that is 47 columns.
  EXPECT_TRUE(lines[2].starts_with(Repeat("\xe6\x96\x87", 22) + "...  ")) << lines[2];
  // The accented ID is cut to exactly 45 characters, one column each, then "...", which makes 48
  // columns.
  EXPECT_TRUE(lines[3].starts_with(Repeat("\xc3\xa9", 45) + "...  ")) << lines[3];
  // MODEL and its values start in one column.
  EXPECT_EQ(Columns(lines[0].substr(0, lines[0].find("MODEL"))), 50) << lines[0];
  for (std::size_t i = 1; i < 4; ++i) {
    // The +1 keeps the space before "m", so each row's model also starts after 50 columns; the
    // wide row needs one more space of padding than the accented one to get there (47 instead of
    // 48 before the gap).
    EXPECT_EQ(Columns(lines[i].substr(0, lines[i].find(" m ") + 1)), 50) << lines[i];
  }
}

// Completion of task IDs reads only the newest part of the journal, so that
// the shell does not wait for a large one.
TEST_F(PaidWork, TaskIDCompletionIsQuickOverAHundredMegabyteJournal) {
  {
    // Written in blocks: a test process grown by 100 MB would make every child
    // it starts look as large.
    fs::create_directories(Journal().parent_path());
    // Many small records with the same old time, then one newest record at the end, which
    // completion must find first.
    std::ofstream journal(Journal(), std::ios::binary);
    std::string block;
    std::size_t written = 0;
    // 100u << 20 is 100 MiB; the loop ends once that much has been written.
    for (int i = 0; written < (100u << 20); ++i) {
      block += "{\"id\":\"old-" + std::to_string(i) + "\",\"model\":\"m\",\"submitted_at\":1}\n";
      // Each block is flushed at 1 MiB, so the test never holds more than that in memory.
      if (block.size() >= (1u << 20)) {
        journal << block;
        written += block.size();
        block.clear();
      }
    }
    // The remaining partial block goes first, then the newest task is the last line of the file.
    journal << block << "{\"id\":\"newest\",\"model\":\"m\",\"submitted_at\":2}\n";
  }
  auto fastest = std::chrono::steady_clock::duration::max();
  // The best of three runs is timed, so one slow start of the process does not fail the test.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    // The hidden __complete command is what the shell calls for completion; the empty last
    // argument asks for all candidates.
    const auto result = env_.Run({"__complete", "task", "status", ""});
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    ASSERT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.out.starts_with("newest\n")) << result.out.substr(0, 200);
  }
  // 200 ms is only met if the program reads the end of the file and not all 100 MiB.
  EXPECT_LT(fastest, std::chrono::milliseconds(200));
}

TEST_F(PaidWork, TheJournalRecordsRunsNoWaitAndTimeOutsWithoutParameters) {
  // The static counter gives t1, t2 and t3 to the three runs below, in order.
  server_.On("POST", kSubmitPath, [](const RecordedRequest&) {
    static std::atomic<int> n{0};
    return Reply{200, R"({"id":"t)" + std::to_string(++n) + R"(","status":"queued"})"};
  });
  // Task t1 completes on the first poll; task t3 stays in progress, so the run with --timeout 0
  // times out.
  server_.On("GET", kPollPath, Reply{200, completedWith("t1", {"https://cdn.test/a.mp4"})});
  server_.On("GET", "/model/v1/generation/seedance_2_0/task/t3",
             Reply{200, R"({"id":"t3","status":"in_progress","progress":0.1})"});
  // The duration=5 parameter is passed so the test can check later that no parameter reaches the
  // journal.
  ASSERT_EQ(env_.Run(run({"--param", "duration=5"})).exit_status, 0);
  const auto no_wait = env_.Run(run({"--no-wait"}));
  ASSERT_EQ(no_wait.exit_status, 0);
  // With --no-wait the run prints only the task ID and returns without polling.
  EXPECT_EQ(no_wait.out, "t2\n");
  const auto timed_out = env_.Run(run({"--timeout", "0"}));
  EXPECT_EQ(timed_out.exit_status, 1);
  // The timeout error gives the task ID and a resume command without --save, since none was given.
  EXPECT_NE(timed_out.err.find("Error: task t3 timed out waiting for result\n  Hint: Resume "
                               "with: lumora task wait t3\n"),
            std::string::npos)
      << timed_out.err;

  const nlohmann::json listed = Listed();
  // The list is newest first, t3 to t1; tasks that were never seen to finish keep the status
  // "submitted".
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"t3", "submitted"}, {"t2", "submitted"}, {"t1", "completed"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listed[i]["id"], expected[i].first);
    EXPECT_EQ(listed[i]["model"], "seedance_2_0");
    EXPECT_EQ(listed[i]["status"], expected[i].second);
    // submitted_at is checked to be a current Unix time in seconds, well past 1,700,000,000, not a
    // small counter.
    EXPECT_GT(listed[i]["submitted_at"].get<std::int64_t>(), 1'700'000'000);
  }
  // The completed task's output URLs are recorded with it.
  EXPECT_EQ(listed[2]["urls"], nlohmann::json::array({"https://cdn.test/a.mp4"}));
  const std::string text = ReadFile(Journal());
  // The journal must not contain "prompt", the name of a parameter that was sent.
  EXPECT_EQ(text.find("prompt"), std::string::npos) << "parameters are private";
  // The journal is readable by its owner only, and so is its folder.
  EXPECT_EQ(fs::status(Journal()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(Journal().parent_path()).permissions() & fs::perms::all, fs::perms(0700));

  const auto table = env_.Run({"task", "list"});
  EXPECT_EQ(table.exit_status, 0);
  // The table has ID, MODEL, AGE, STATUS and COST columns, newest task first.
  EXPECT_TRUE(table.out.starts_with("ID  MODEL         AGE  STATUS     COST\nt3  seedance_2_0  "))
      << table.out;
  // The status filter leaves out t2, which is only submitted.
  EXPECT_EQ(env_.Run({"task", "list", "--status", "completed", "--output", "json"}).out.find("t2"),
            std::string::npos);

  // Off, nothing is written.
  fs::remove_all(env_.home() / "state");
  env_.vars["LUMORA_NO_JOURNAL"] = "1";
  ASSERT_EQ(env_.Run(run({"--no-wait"})).exit_status, 0);
  EXPECT_FALSE(fs::exists(env_.home() / "state"));
}

TEST_F(PaidWork, AJournalThatCannotBeUsedNeverStopsARun) {
  server_.On("GET", kPollPath, Reply{200, completedWith("t1", {})});
  // A directory at the journal's path, so opening it as a file fails.
  fs::create_directories(Journal());  // a directory where the file should be
  auto result = env_.Run(run({}));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "Status: completed\n");
  // The warning comes between the waiting message and the progress, and the run still ends with
  // exit status 0.
  EXPECT_EQ(result.err,
            "Task submitted: t1\nWaiting for result...\nwarning: task journal not updated: open " +
                Journal().string() + ": is a directory\nProgress: 100%\n");
  const auto list = env_.Run({"task", "list"});
  EXPECT_EQ(list.exit_status, 0);
  // Listing also goes on, with a warning, and an exit status of 0.
  EXPECT_EQ(list.err, "warning: cannot read the task journal: open " + Journal().string() +
                          ": is a directory\n");

  // Torn and foreign lines are skipped and counted, and the run goes on.
  fs::remove(Journal());
  // One line that is not JSON, one good record, and a last line cut off with no newline.
  WriteFile(Journal(), "garbage\n{\"id\":\"t0\",\"model\":\"m\",\"submitted_at\":5}\n{\"id\":\"t");
  result = env_.Run(run({}));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(result.err.starts_with("Task submitted: t1\n")) << result.err;
  const auto listed = env_.Run({"task", "list", "--output", "json"});
  // Two lines are skipped: "garbage" and the cut-off record; the good record and the one the run
  // added are read.
  EXPECT_EQ(listed.err, "warning: skipped 2 unreadable lines of " + Journal().string() + "\n");
  const auto json = nlohmann::json::parse(listed.out);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["id"], "t1");
  EXPECT_EQ(json[0]["status"], "completed");
  EXPECT_EQ(json[1]["id"], "t0");
}

TEST_F(PaidWork, ListRefreshLooksUpOnlyUnfinishedTasksAndKeepsWhatItLearns) {
  // Four tasks: a and d have no status and count as submitted, b is completed, c is in progress.
  WriteFile(Journal(),
            "{\"id\":\"a\",\"model\":\"m\",\"submitted_at\":1}\n"
            "{\"id\":\"b\",\"model\":\"m\",\"submitted_at\":2,\"status\":\"completed\"}\n"
            "{\"id\":\"c\",\"model\":\"m\",\"submitted_at\":3,\"status\":\"in_progress\"}\n"
            "{\"id\":\"d\",\"model\":\"m\",\"submitted_at\":4}\n");
  // a completes with one URL; c has failed; looking up d fails with HTTP 500.
  server_.On("GET", std::string(kLookupPrefix) + "a",
             Reply{200, completedWith("a", {"https://cdn.test/a.mp4"})});
  server_.On("GET", std::string(kLookupPrefix) + "c",
             Reply{200, R"({"id":"c","status":"failed","error":"boom"})"});
  server_.On("GET", std::string(kLookupPrefix) + "d", Reply{500, R"({"message":"down"})"});

  const auto result = env_.Run({"task", "list", "--refresh", "--output", "json"});
  EXPECT_EQ(result.exit_status, 0);
  // A failed lookup only warns, naming the task and the service's message, and the listing still
  // succeeds.
  EXPECT_EQ(result.err, "warning: could not refresh d: HTTP 500: down\n");
  std::set<std::string> looked_up;
  for (const auto& request : RequestsTo(kLookupPrefix)) looked_up.insert(request.path);
  // b is not looked up, since completed is final; every other task is.
  EXPECT_EQ(looked_up, (std::set<std::string>{std::string(kLookupPrefix) + "a",
                                              std::string(kLookupPrefix) + "c",
                                              std::string(kLookupPrefix) + "d"}));
  const auto json = nlohmann::json::parse(result.out);
  ASSERT_EQ(json.size(), 4u);
  // d keeps "submitted" because its lookup failed; the list is newest first, d, c, b, a.
  EXPECT_EQ(json[0]["status"], "submitted");  // d
  EXPECT_EQ(json[1]["status"], "failed");     // c
  EXPECT_EQ(json[3]["status"], "completed");  // a
  EXPECT_EQ(json[3]["urls"], nlohmann::json::array({"https://cdn.test/a.mp4"}));

  // What was learnt stays: a listing without --refresh asks nothing.
  server_.ClearRequests();
  // The failed status learned for c was written to the journal and is found here without asking
  // the service.
  const auto again = Listed({"--status", "failed"});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["id"], "c");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(PaidWork, LastTakesTheNewestTaskAndCompletionOffersJournalIDs) {
  // The lookup of t2 answers completed; it is used once the journal exists.
  server_.On("GET", std::string(kLookupPrefix) + "t2", Reply{200, completedWith("t2", {})});
  // No journal yet, so --last has no task to pick and fails, naming the journal.
  auto result = env_.Run({"task", "status", "--last"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: no task recorded in " + Journal().string() + " yet\n"))
      << result.err;

  WriteFile(Journal(),
            "{\"id\":\"t1\",\"model\":\"m\",\"submitted_at\":1}\n"
            "{\"id\":\"t2\",\"model\":\"m\",\"submitted_at\":2}\n");
  // --last picks t2, the newest task, for both status and wait, and the lookup reply makes both
  // print completed.
  for (const char* command : {"status", "wait"}) {
    result = env_.Run({"task", command, "--last"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("completed"), std::string::npos) << result.out;
  }
  // A task ID together with --last is refused.
  result = env_.Run({"task", "wait", "t1", "--last"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.starts_with(
      "Error: --last takes the newest task of the journal: give no task ID\n"));
  // Without --last, wait needs its one argument.
  result = env_.Run({"task", "wait"});
  EXPECT_TRUE(result.err.starts_with("Error: accepts 1 arg(s), received 0\n")) << result.err;

  for (const char* command : {"status", "wait"}) {
    // Completion offers the journal's task IDs, newest first, for both commands.
    result = env_.Run({"__complete", "task", command, ""});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.out.starts_with("t2\nt1\n")) << result.out;
  }
}

TEST_F(PaidWork, TenConcurrentRunsKeepEveryLineWhole) {
  server_.On("POST", kSubmitPath, [](const RecordedRequest&) {
    // The server handles the ten runs at once; the atomic counter gives each a distinct ID.
    static std::atomic<int> n{0};
    // Long IDs make torn or interleaved lines show.
    return Reply{200, R"({"id":"task-)" + std::to_string(++n) + std::string(2000, 'x') +
                          R"(","status":"queued"})"};
  });
  std::vector<std::future<ProcessResult>> runs;
  for (int i = 0; i < 10; ++i) {
    // Ten processes started at once, each appending a record to the same journal.
    runs.push_back(std::async(std::launch::async, [&] { return env_.Run(run({"--no-wait"})); }));
  }
  // Every run must succeed before the journal is read.
  for (auto& r : runs) EXPECT_EQ(r.get().exit_status, 0);
  std::ifstream in(Journal());
  std::set<std::string> ids;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // A torn or interleaved line fails to parse and throws, which fails the test.
    const auto record = nlohmann::json::parse(line);  // throws on a torn line
    ids.insert(record.at("id").get<std::string>());
  }
  // Exactly ten lines with ten distinct IDs: no record lost, doubled or split.
  EXPECT_EQ(lines, 10);
  EXPECT_EQ(ids.size(), 10u);
}

// Runs the command, sends it SIGINT once `arrived` is set by the server, and
// returns how it ended.
ProcessResult interruptWhenAsked(const CommandEnv& env, std::vector<std::string> args,
                                 std::promise<void>& arrived) {
  // The spec is built from env, so the command runs with the same home and variables as env.Run
  // would give it.
  ProcessSpec spec = env.Spec(std::move(args));
  std::thread signaller;
  auto ready = arrived.get_future().share();
  // on_start gets the child's process ID once it is running; the lambda captures signaller by
  // reference, so it must be joined before this function returns.
  spec.on_start = [&](pid_t pid) {
    // The thread holds a copy of the shared future and the process ID; if the server never sets
    // the promise within 20 seconds, no signal is sent and the command runs to its own end.
    signaller = std::thread([pid, ready] {
      if (ready.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
        ::kill(pid, SIGINT);
      }
    });
  };
  ProcessResult result = RunProcess(spec);
  // Joined after the process has ended, whether or not the signal was sent.
  if (signaller.joinable()) signaller.join();
  return result;
}

TEST_F(PaidWork, CtrlCWhileWaitingSaysHowToResume) {
  std::promise<void> polled;
  std::once_flag once;
  // The handler runs on every poll, but set_value may be called only once on a promise; call_once
  // ensures that.
  server_.On("GET", kPollPath, [&](const RecordedRequest&) {
    std::call_once(once, [&] { polled.set_value(); });
    // The task stays in progress, so the run is still waiting when SIGINT arrives.
    return Reply{200, R"({"id":"t1","status":"in_progress","progress":0.3})"};
  });
  const std::string dir = (env_.home() / "out").string();
  // A timeout of 60 seconds keeps the run from ending before the signal does.
  const auto result = interruptWhenAsked(env_, run({"--save", dir, "--timeout", "60"}), polled);
  // 130 is 128 plus SIGINT's number 2, the usual status for a process stopped by Ctrl-C.
  EXPECT_EQ(result.exit_status, 130);
  EXPECT_EQ(result.out, "");
  // The resume hint keeps the --save directory; this path has no space and appears without quotes.
  EXPECT_TRUE(
      result.err.ends_with("Stopped waiting; t1 keeps running on the service. Resume "
                           "with: lumora task wait t1 --save " +
                           dir + "\n"))
      << result.err;
  // The task was recorded before the wait began.
  EXPECT_NE(ReadFile(Journal()).find("\"id\":\"t1\""), std::string::npos);
}

TEST_F(PaidWork, CtrlCDuringAPictureSaysItCannotBeCollectedLater) {
  std::promise<void> asked;
  // The promise is set as the request arrives, and the reply is held back for five seconds, so the
  // signal comes while the command waits.
  server_.On("POST", kGenerations, [&](const RecordedRequest&) {
    asked.set_value();
    Reply reply{200, R"({"data":[{"url":"u"}]})"};
    reply.delay_ms = 5000;
    return reply;
  });
  const auto result = interruptWhenAsked(env_, {"images", "generate", "--prompt", "x"}, asked);
  EXPECT_EQ(result.exit_status, 130);
  // Only this line is on standard error: a picture has no task, so no resume command can be given.
  EXPECT_EQ(result.err,
            "Stopped waiting; the picture is made without a task and cannot be collected later.\n");
}

TEST_F(PaidWork, LocalFilesAreUploadedAndTheirAddressesSent) {
  WriteFile(env_.home() / "pics/cat.png", kPng);
  WriteFile(env_.home() / "pics/mask.png", kPng + "m");
  // The handler tells the two files apart by their base64 data and gives each its own address.
  server_.On("POST", kUpload, [&](const RecordedRequest& request) {
    const auto body = nlohmann::json::parse(request.body);
    const std::string name = body["data"] == crypto::Base64(kPng) ? "cat" : "mask";
    return Reply{200, R"({"cdn_url":"https://cdn.test/)" + name + R"(.png"})"};
  });
  // Task t1 completes with no outputs, so the run ends right after the submission.
  server_.On("GET", kPollPath, Reply{200, completedWith("t1", {})});
  // Paths are relative to the command's working directory; camera.mask nests a file under the
  // camera object.
  const auto result = env_.Run(run({"--param", "image=@pics/cat.png", "--param",
                                    "camera.mask=@pics/mask.png", "--param", "duration=5"}));
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto uploads = RequestsTo(kUpload);
  ASSERT_EQ(uploads.size(), 2u);
  // The first upload's body gives a type hint of image/png, and the request carries the stored
  // key.
  EXPECT_EQ(nlohmann::json::parse(uploads[0].body)["mime_type_hint"], "image/png");
  EXPECT_EQ(uploads[0].Header("authorization"), "Bearer K");
  const auto submits = Submissions();
  ASSERT_EQ(submits.size(), 1u);
  // The submitted params hold the upload addresses in place of the @paths, with the nested one
  // under camera.
  const auto params = nlohmann::json::parse(submits[0].body)["input"][0]["params"];
  EXPECT_EQ(params["image"], "https://cdn.test/cat.png");
  EXPECT_EQ(params["camera"]["mask"], "https://cdn.test/mask.png");

  // "@@" sends one literal "@"; a plain value naming a file is sent as it is, with a warning.
  server_.ClearRequests();
  // A plain value is not uploaded even when it names a file; "@@handle" loses one "@".
  const auto plain =
      env_.Run(run({"--param", "image=pics/cat.png", "--param", "camera.mask=@@handle"}));
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  // The warning is the first thing on standard error and shows the @ form to use.
  EXPECT_TRUE(plain.err.starts_with(
      "warning: \"pics/cat.png\" is a local file; use @pics/cat.png to upload it\n"))
      << plain.err;
  EXPECT_TRUE(RequestsTo(kUpload).empty());
  const auto sent = nlohmann::json::parse(Submissions().at(0).body)["input"][0]["params"];
  EXPECT_EQ(sent["image"], "pics/cat.png");
  EXPECT_EQ(sent["camera"]["mask"], "@handle");
}

TEST_F(PaidWork, LocalFilesThatCannotBeUploadedSendNothing) {
  const fs::path home = env_.home();
  // A named pipe, which exists but is not a regular file.
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
  {
    std::ofstream big(home / "big.png");
    big << kPng;
  }
  // 50 MiB plus one byte, just over the limit, and sparse, so it costs no disk.
  fs::resize_file(home / "big.png", (std::uint64_t{50} << 20) + 1);  // sparse
  fs::create_directories(home / "dir");
  // Every refusal below ends with this explanation of @ and @@.
  const std::string tail =
      " (a value starting with @ names a local file to upload; write @@ to send one that starts "
      "with a literal @)\n";
  // Each value is refused with its reason: a missing file, a pipe, a device, a directory, a file
  // too large, and an @ with no name after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"@nothere.png", "cannot upload nothere.png: no such file or directory"},
      {"@fifo", "cannot upload fifo: not a regular file"},
      {"@/dev/zero", "cannot upload /dev/zero: not a regular file"},
      {"@dir", "cannot upload dir: not a regular file"},
      {"@big.png", "cannot upload big.png: larger than 50 MiB"},
      {"@", "cannot upload \"\": no file named after @"},
  };
  // Each case must fail before any upload or submission is sent.
  for (const auto& [value, reason] : cases) {
    server_.ClearRequests();
    const auto result = env_.Run(run({"--param", "image=" + value}));
    EXPECT_EQ(result.exit_status, 1) << value;
    EXPECT_TRUE(
        result.err.starts_with("Error: invalid value for parameter \"image\": " + reason + tail))
        << result.err;
    EXPECT_TRUE(RequestsTo(kUpload).empty()) << value;
    EXPECT_TRUE(Submissions().empty()) << value;
  }

  // A failed upload sends no submission; a dry run uploads nothing.
  WriteFile(home / "cat.png", kPng);
  server_.ClearRequests();
  // Replaces the upload route so the next upload fails with HTTP 503.
  server_.On("POST", kUpload, Reply{503, R"({"message":"busy"})"});
  auto result = env_.Run(run({"--param", "image=@cat.png"}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.starts_with(
      "Error: failed to upload cat.png for parameter \"image\": HTTP 503: busy\n"))
      << result.err;
  // One upload was tried; it failed, so no task was submitted.
  EXPECT_EQ(RequestsTo(kUpload).size(), 1u);
  EXPECT_TRUE(Submissions().empty());
  server_.ClearRequests();
  // --dry-run is given before the command; with it nothing is uploaded and no request is sent at
  // all.
  result = env_.Run({"--dry-run", "run", "seedance_2_0", "--param", "image=@cat.png"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace lumora::testing
