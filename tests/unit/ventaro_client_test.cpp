/*
 * Tests the catalogue HTTP client and its settings file against a local FakeServer that records
 * every request it receives. The client builds request targets with percent-encoded parts, parses
 * JSON answers into structs, and turns HTTP, transport and parse problems into fixed error texts.
 * The VentaroSettings fixture points ConfigFilePath, LoadConfig, SaveConfig and NewClient at a
 * temporary home, so each can be checked against the file it reads or writes.
 */
#include "ventaro/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_session.hpp"

namespace lumora::ventaro {
namespace {

using testing::FakeServer;
using testing::Reply;
using testing::TempDir;
using testing::TestSession;

TEST(VentaroClient, RequestTargetsAndNoHeadersOfOurs) {
  FakeServer server;
  // The prefix handler answers every GET with an empty result page, so here only the recorded
  // targets matter.
  server.OnPrefix("GET", "/", [](const testing::RecordedRequest&) {
    return Reply{200, R"({"results":[]})"};
  });
  Client client(TestSession(), server.URL());
  ASSERT_TRUE(client.SearchSkills("red panda", "", ""));
  ASSERT_TRUE(client.SearchSkills("", "", ""));
  ASSERT_TRUE(client.SearchSkills("a&b#c+d%", "dev tools", "next/2=="));
  ASSERT_TRUE(client.SearchSkills("", "", "cur"));
  (void)client.GetSkillDetail("my skill/x");
  (void)client.DownloadSkill("pdf", "");
  (void)client.DownloadSkill("pdf", "1.0 beta&x");

  // Targets are listed in call order. Spaces become %20, and '&', '#', '+', '%', '/' and '=' are
  // escaped inside values. Category and cursor are appended only when non-empty, and an empty
  // version leaves the download target without a query.
  const std::vector<std::string> want = {
      "/search?q=red%20panda&limit=20",
      "/search?q=&limit=20",
      "/search?q=a%26b%23c%2Bd%25&limit=20&category=dev%20tools&cursor=next%2F2%3D%3D",
      "/search?q=&limit=20&cursor=cur",
      "/skills/my%20skill%2Fx",
      "/skills/pdf/download",
      "/skills/pdf/download?version=1.0%20beta%26x",
  };
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, want[i]);
    // Checked on every recorded request, including the detail and download calls whose results
    // were ignored.
    EXPECT_FALSE(requests[i].HasHeader("User-Agent")) << want[i];
    EXPECT_FALSE(requests[i].HasHeader("X-Source")) << want[i];
    EXPECT_FALSE(requests[i].HasHeader("Authorization")) << want[i];
  }
}

TEST(VentaroClient, ReadsAnswersIgnoringUnknownMembers) {
  FakeServer server;
  server.On(
      "GET", "/skills/pdf",
      Reply{200, R"({"skill":{"slug":"pdf","displayName":"PDF Tools","description":"Read PDFs",
                           "stars":5},"latestVersion":{"version":"1.2.0"},"extra":[1]})"});
  server.On("GET", "/search",
            Reply{200, R"({"results":[{"slug":"a","displayName":"A","description":"d",
                           "updatedAt":1700000000123},{"slug":"b"}],"nextCursor":"c2"})"});
  Client client(TestSession(), server.URL());
  auto detail = client.GetSkillDetail("pdf");
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(detail->skill.slug, "pdf");
  EXPECT_EQ(detail->skill.display_name, "PDF Tools");
  EXPECT_EQ(detail->skill.description, "Read PDFs");
  EXPECT_EQ(detail->latest_version.version, "1.2.0");

  auto page = client.SearchSkills("", "", "");
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->Results.size(), 2u);
  // The 13-digit value is larger than 2^32 (4294967296), so updated_at must hold more than 32
  // bits.
  EXPECT_EQ(page->Results[0].updated_at, 1700000000123);
  EXPECT_EQ(page->Results[1].slug, "b");
  // A member missing from a result comes back as an empty string rather than failing the parse.
  EXPECT_EQ(page->Results[1].display_name, "");
  EXPECT_EQ(page->next_cursor, "c2");
}

TEST(VentaroClient, FailureTexts) {
  FakeServer server;
  server.On("GET", "/skills/missing", Reply{404, "{}"});
  server.On("GET", "/skills/created", Reply{201, "{}"});
  server.On("GET", "/skills/broken", Reply{200, "{not json"});
  server.On("GET", "/skills/typed", Reply{200, R"({"skill":{"slug":5}})"});
  server.On("GET", "/search", Reply{500, "internal trouble\n", "text/plain"});
  Client client(TestSession(), server.URL());

  // A 404 on the detail path has its own text; any other status but 200, even the success code
  // 201, is reported with its number.
  EXPECT_EQ(client.GetSkillDetail("missing").error().text(), "Skill not found");
  EXPECT_EQ(client.GetSkillDetail("created").error().text(), "Get skill failed: HTTP 201");
  auto broken = client.GetSkillDetail("broken");
  EXPECT_TRUE(broken.error().text().starts_with("parse response failed: "))
      << broken.error().text();
  // A parse failure keeps the underlying error as its cause.
  ASSERT_NE(broken.error().cause(), nullptr);
  // A member of the wrong JSON type (a number for slug) fails the same way as malformed text.
  EXPECT_TRUE(client.GetSkillDetail("typed").error().text().starts_with("parse response failed: "));
  EXPECT_EQ(client.DownloadSkill("missing", "").error().text(), "download failed: HTTP 404");
  // Search failures append the server's body verbatim after " - ", trailing newline included.
  EXPECT_EQ(client.SearchSkills("x", "", "").error().text(),
            "search failed: HTTP 500 - internal trouble\n");

  // Replacing the handler takes effect for the next request on the same client.
  server.On("GET", "/search", Reply{200, R"({"results":[{"updatedAt":"yesterday"}]})"});
  EXPECT_TRUE(
      client.SearchSkills("", "", "").error().text().starts_with("parse response failed: "));

  // The server is destroyed when the block ends, leaving a port where nothing listens, so every
  // call below fails in transport.
  int port;
  {
    FakeServer gone;
    port = gone.Port();
  }
  Client offline(TestSession(), "http://127.0.0.1:" + std::to_string(port));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Transport failures quote the method and the full URL ahead of the system's own text, which is
  // why only the prefix is compared.
  EXPECT_TRUE(offline.GetSkillDetail("x").error().text().starts_with("request failed: Get \"" +
                                                                     url + "/skills/x\": "));
  EXPECT_TRUE(offline.DownloadSkill("x", "").error().text().starts_with(
      "download failed: Get \"" + url + "/skills/x/download\": "));
  EXPECT_TRUE(offline.SearchSkills("", "", "").error().text().starts_with("request failed: "));
}

// The body of a failed download is collected under the session's ordinary
// cap, as on every other path, not under the archive's, with or without a
// length announced.
TEST(VentaroClient, AFailedDownloadsBodyIsCappedAsAnyOther) {
  FakeServer server;
  // One MiB past the session's default cap, so the body is too large whether it is announced by
  // length or sent chunked.
  const std::string huge(http::kDefaultMaxBodyBytes + (std::size_t{1} << 20), 'e');
  Reply sized{500, huge, "text/plain"};
  Reply chunked = sized;
  chunked.chunked = true;
  server.On("GET", "/skills/sized/download", sized);
  server.On("GET", "/skills/chunked/download", chunked);
  server.On("GET", "/skills/fine/download", Reply{200, "PK-archive", "application/zip"});
  Client client(TestSession(), server.URL());
  for (const char* slug : {"sized", "chunked"}) {
    auto download = client.DownloadSkill(slug, "");
    ASSERT_FALSE(download) << slug;
    // The cap applies inside the transport, so the error keeps the download prefix, the quoted URL
    // and the kind kTooLarge.
    EXPECT_EQ(download.error().text(), "download failed: Get \"" + server.URL() + "/skills/" +
                                           slug + "/download\": answer too large (over 64 MiB)");
    EXPECT_EQ(download.error().kind(), ErrorKind::kTooLarge) << slug;
  }
  // A successful answer is returned whole as the archive bytes.
  EXPECT_EQ(client.DownloadSkill("fine", ""), std::string("PK-archive"));
}

// Members are initialised in declaration order, so home_ exists before home_str_ and path_ are
// derived from it; path_ is where the settings file is expected, under .claude.
class VentaroSettings : public ::testing::Test {
 protected:
  TempDir home_;
  std::string home_str_ = home_.str();
  std::string path_ = home_.str() + "/.claude/lumora-skills-config.json";
};

TEST_F(VentaroSettings, BaseURLChoice) {
  EXPECT_EQ(ConfigFilePath(home_str_), path_);
  // No file: the built-in default, and nothing is created.
  EXPECT_EQ(NewClient(TestSession(), "", home_str_).APIBaseURL(), BaseURL());
  auto loaded = LoadConfig(home_str_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->api_base_url, BaseURL());
  // Loading with no file yields the defaults and creates nothing, not even the .claude directory.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".claude"));

  struct Case {
    const char* file;
    const char* override_url;
    std::string want;
  };
  // A file value is used as written, trailing slash kept. A non-empty override wins and is not
  // trimmed. An empty object or unreadable text makes NewClient fall back to BaseURL().
  const Case cases[] = {
      {R"({"api_base_url":"http://from-file/"})", "", "http://from-file/"},
      {R"({"api_base_url":"http://from-file"})", "", "http://from-file"},
      {R"({"api_base_url":"http://from-file"})", " http://env ", " http://env "},
      {"{}", "", BaseURL()},
      {"not json", "", BaseURL()},
  };
  for (const auto& c : cases) {
    testing::WriteFile(path_, c.file);
    EXPECT_EQ(NewClient(TestSession(), c.override_url, home_str_).APIBaseURL(), c.want) << c.file;
  }
}

TEST_F(VentaroSettings, SaveAndLoadRoundTrip) {
  ASSERT_TRUE(SaveConfig(home_str_, {"http://x/<&>", "", ""}));
  EXPECT_EQ(
      testing::ReadFile(path_),
      "{\n  \"api_base_url\": \"http://x/\\u003c\\u0026\\u003e\",\n  \"install_dir\": \"\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the owner may read or write the file, which may carry auth_token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testing::WriteFile(path_, R"({"auth_token":"t0k","install_dir":"/opt/s","api_base_url":"u"})");
  auto loaded = LoadConfig(home_str_);
  ASSERT_TRUE(loaded);
  // A load and save keeps all three values and rewrites the keys in the fixed order api_base_url,
  // install_dir, auth_token, whatever order the file had.
  ASSERT_TRUE(SaveConfig(home_str_, *loaded));
  EXPECT_EQ(testing::ReadFile(path_),
            "{\n  \"api_base_url\": \"u\",\n  \"install_dir\": \"/opt/s\",\n  \"auth_token\": "
            "\"t0k\"\n}");

  testing::WriteFile(path_, "{}");
  // A missing key loads as an empty string, not as BaseURL(); the fallback seen above happens in
  // NewClient.
  EXPECT_EQ(LoadConfig(home_str_).value().api_base_url, "");
  testing::WriteFile(path_, R"({"api_base_url":42})");
  // A wrong type or broken JSON makes LoadConfig itself fail, where NewClient would fall back.
  EXPECT_FALSE(LoadConfig(home_str_));
  testing::WriteFile(path_, "[");
  EXPECT_FALSE(LoadConfig(home_str_));
}

}  // namespace
}  // namespace lumora::ventaro
