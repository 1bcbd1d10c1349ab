/*
 * Tests the skill catalogue of a running emulator: search with cursors and filters, a skill's
 * detail, and its ZIP download. The archives are opened with libzip in memory, so the test can
 * check that every member sits in the skill's own folder and that SKILL.md names the right
 * version. One pass follows the cursors across the whole catalogue and downloads each skill's
 * archive.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <set>

#include "helpers.hpp"

namespace lumora::emulator::testing {
namespace {

// The members of a ZIP archive held in memory, by name.
std::map<std::string, std::string> unzip(const std::string& bytes) {
  // The buffer source is created with freep = 0, so `bytes` must outlive the archive. If opening
  // fails, the archive never took the source, so it is freed here.
  std::map<std::string, std::string> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = src ? zip_open_from_source(src, ZIP_CHECKCONS, &error) : nullptr;
  if (archive == nullptr) {
    if (src) zip_source_free(src);
    ADD_FAILURE() << "not a ZIP archive: " << zip_error_strerror(&error);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    // Each member is read whole into a string sized from its stat entry, and the read must return
    // exactly that many bytes.
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr) << st.name;
    if (f == nullptr) continue;
    EXPECT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out[st.name] = content;
  }
  zip_close(archive);
  return out;
}

TEST(Skills, SearchPagesWithCursorsAndFilters) {
  EmulatorProcess emulator;
  auto client = ClientFor(emulator);
  // An empty query with a limit of 20 fills the first page and returns a cursor. The second page
  // ends with an empty nextCursor, so the catalogue holds between 21 and 40 skills.
  const json first = BodyOf(client->Get("/search?q=&limit=20"));
  ASSERT_EQ(first["results"].size(), 20u);
  const std::string cursor = first["nextCursor"];
  ASSERT_FALSE(cursor.empty());
  const json second = BodyOf(client->Get("/search?q=&limit=20&cursor=" + cursor));
  ASSERT_GE(second["results"].size(), 1u);
  EXPECT_EQ(second["nextCursor"], "");
  std::set<std::string> slugs;
  for (const json* page : {&first, &second}) {
    for (const auto& r : (*page)["results"]) {
      EXPECT_TRUE(r["updatedAt"].is_number_integer());
      EXPECT_FALSE(r["displayName"].get<std::string>().empty());
      slugs.insert(r["slug"]);
    }
  }
  // If the two pages shared a slug, the set would come out smaller than the sum of the page sizes.
  EXPECT_EQ(slugs.size(), first["results"].size() + second["results"].size()) << "pages overlap";

  struct Case {
    std::string query;
    std::set<std::string> expected;
  };
  // The cases cover a category filter, a two-word query, a query and category that match nothing,
  // and case-insensitive matching ("SHELL").
  const std::vector<Case> cases = {
      {"q=&limit=20&category=devops", {"docker-compose", "ci-pipeline"}},
      {"q=lumora%20video&limit=20", {"lumora-video"}},
      {"q=sql&limit=20&category=media", {}},
      {"q=SHELL&limit=20", {"shell-scripting"}},
  };
  for (const auto& c : cases) {
    const json page = BodyOf(client->Get("/search?" + c.query));
    std::set<std::string> got;
    for (const auto& r : page["results"]) got.insert(r["slug"]);
    EXPECT_EQ(got, c.expected) << c.query;
  }
  // An unknown cursor, a zero limit and a non-numeric limit must each give HTTP 400.
  for (const char* bad : {"/search?q=&cursor=bogus", "/search?q=&limit=0", "/search?limit=x"}) {
    const auto res = client->Get(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }
}

TEST(Skills, DetailAndArchivesThatUnzipIntoASkillFolder) {
  EmulatorProcess emulator;
  auto client = ClientFor(emulator);
  const json detail = BodyOf(client->Get("/skills/lumora-video"));
  EXPECT_EQ(detail["skill"]["slug"], "lumora-video");
  EXPECT_EQ(detail["skill"]["displayName"], "Lumora Video");
  const std::string latest = detail["latestVersion"]["version"];
  ASSERT_FALSE(latest.empty());

  const auto res = client->Get("/skills/lumora-video/download");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
  const auto files = unzip(res->body);
  ASSERT_TRUE(files.contains("lumora-video/SKILL.md"));
  const std::string& skill_md = files.at("lumora-video/SKILL.md");
  // SKILL.md must begin with front matter naming the skill and carry a version line equal to
  // latestVersion.
  EXPECT_EQ(skill_md.rfind("---\nname: lumora-video\n", 0), 0u);
  EXPECT_NE(skill_md.find("version: " + latest + "\n"), std::string::npos);
  EXPECT_TRUE(files.contains("lumora-video/scripts/generate.sh"));
  // Every member must start with "lumora-video/", so the archive unpacks into a single folder.
  for (const auto& [name, content] : files) EXPECT_EQ(name.rfind("lumora-video/", 0), 0u) << name;

  // ?version= picks an older release, and its SKILL.md must name that version.
  const auto older = client->Get("/skills/lumora-video/download?version=1.0.0");
  ASSERT_TRUE(older);
  EXPECT_NE(unzip(older->body)["lumora-video/SKILL.md"].find("version: 1.0.0\n"),
            std::string::npos);

  // Every skill of the catalogue has an archive with its SKILL.md.
  std::string cursor;
  int skills = 0;
  // Follows nextCursor until it comes back empty, downloading every skill along the way.
  do {
    const json page =
        BodyOf(client->Get("/search?q=&limit=20" + (cursor.empty() ? "" : "&cursor=" + cursor)));
    for (const auto& r : page["results"]) {
      const std::string slug = r["slug"];
      const auto zip = client->Get("/skills/" + slug + "/download");
      ASSERT_TRUE(zip);
      EXPECT_TRUE(unzip(zip->body).contains(slug + "/SKILL.md")) << slug;
      ++skills;
    }
    cursor = page["nextCursor"];
  } while (!cursor.empty());
  EXPECT_GT(skills, 20);

  // An unknown skill, its download, and an unknown version of a known skill must all give 404.
  for (const char* missing : {"/skills/no-such-skill", "/skills/no-such-skill/download",
                              "/skills/lumora-video/download?version=9.9.9"}) {
    const auto r = client->Get(missing);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << missing;
  }
}

}  // namespace
}  // namespace lumora::emulator::testing
