/*
 * Checks the zip reader. Archive::Open parses the bytes and lists their entries. OpenEntry gives a
 * reader whose Read fills a buffer and returns 0 at the end. A member whose stored bytes no longer
 * match its CRC still opens, but reading it fails.
 */
#include "platform/zip.hpp"

#include <gtest/gtest.h>

#include "support/zip_builder.hpp"

namespace lumora::zip {
namespace {

using testing::BuildZip;
using testing::ZipMember;

// Reads the entry in pieces until Read returns 0. Any error from opening or reading is returned
// instead of partial data.
Result<std::string> readAll(const Archive& archive, const Entry& entry) {
  auto reader = archive.OpenEntry(entry);
  if (!reader) return Fail(reader.error());
  std::string data;
  char buf[7];  // small on purpose: the data arrives in several reads
  for (;;) {
    auto n = reader->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    data.append(buf, *n);
  }
}

TEST(Zip, ListsEntriesAndReadsStoredAndDeflatedData) {
  const std::string big(10000, 'z');
  // Each member gives its name, its data, a directory flag, a Unix mode and whether it is stored
  // or deflated. The second member is a directory through its mode alone.
  const std::string bytes = BuildZip({
      {.name = "a.txt", .data = "alpha", .directory = false, .unix_mode = 0, .stored = true},
      // A directory only by its attributes.
      {.name = "dir", .data = "", .directory = false, .unix_mode = 040755, .stored = false},
      {.name = "sub/", .data = "", .directory = true, .unix_mode = 0, .stored = false},
      {.name = "big.txt", .data = big, .directory = false, .unix_mode = 0, .stored = false},
  });
  auto archive = Archive::Open(bytes);
  ASSERT_TRUE(archive) << archive.error().text();
  const auto& entries = archive->Entries();
  // Directories are listed as entries too, so all four members appear, in the order they were
  // built.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_FALSE(entries[0].is_dir);
  EXPECT_TRUE(entries[1].is_dir);
  EXPECT_TRUE(entries[2].is_dir);
  EXPECT_EQ(readAll(*archive, entries[0]).value_or("?"), "alpha");
  // Ten thousand deflated bytes read through the 7-byte buffer take more than 1400 Read calls.
  EXPECT_EQ(readAll(*archive, entries[3]).value_or("?"), big);
}

TEST(Zip, RejectsNonArchivesAndDetectsCrcMismatch) {
  EXPECT_FALSE(Archive::Open("this is not a zip archive"));
  EXPECT_FALSE(Archive::Open(""));

  const std::string content = "CONTENT-WHOSE-CRC-WILL-BREAK";
  const std::string bytes =
      testing::CorruptMember(BuildZip({{"f", content, false, 0, true}}), content);
  auto archive = Archive::Open(bytes);
  // Opening succeeds because the damage is only found once the data has been read and checked.
  ASSERT_TRUE(archive) << archive.error().text();
  auto data = readAll(*archive, archive->Entries()[0]);
  ASSERT_FALSE(data);
  // The error names the member, so it has the form "zip: <name>: CRC error".
  EXPECT_EQ(data.error().text(), "zip: f: CRC error");
}

}  // namespace
}  // namespace lumora::zip
