/*
 * Tests how generation parameters given as @path are found for upload, how media types are sniffed
 * from leading bytes, and how input files are read under a byte cap. param builds a declared model
 * parameter, with optional nested children, so that FindFileInputs can match each value to its
 * declared type.
 */
#include "generation/file_inputs.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace lumora::generation {
namespace {

models::ModelParam param(std::string name, std::string type,
                         std::vector<models::ModelParam> children = {}) {
  models::ModelParam p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.children = std::move(children);
  return p;
}

TEST(FileInputs, OnlyTextTypesTakeFilesAndDoubledAtIsALiteral) {
  // Only the string-typed parameters, including the union that contains String, can take a file.
  // Array, int and enum values keep their @ text, and the nested object's string parameter m is
  // reached recursively.
  const std::vector<models::ModelParam> declared = {
      param("a", "string"), param("b", "String | Array[String]"),
      param("c", "array"),  param("d", "int"),
      param("e", "enum"),   param("o", "object", {param("m", "string")}),
      param("f", "string"),
  };
  Params params;
  params["a"].value = std::string("@x.png");
  params["b"].value = std::string("@y.png");
  params["c"].value = nlohmann::json::array({"@z"});
  params["d"].value = std::string("@5");  // an int parameter given as text stays as it is
  params["e"].value = std::string("@w");
  Params nested;
  // A doubled @ is unescaped to a single literal @ and is not treated as a file.
  nested["m"].value = std::string("@@literal");
  params["o"].value = nested;
  params["f"].value = std::string("plain");

  FileInputs found = FindFileInputs(params, declared);
  ASSERT_EQ(found.uploads.size(), 2u);
  EXPECT_EQ(found.uploads[0].name, "a");
  EXPECT_EQ(found.uploads[0].path, "x.png");
  EXPECT_EQ(found.uploads[1].name, "b");
  EXPECT_EQ(found.uploads[1].path, "y.png");
  *found.uploads[0].value = "https://cdn/x.png";
  EXPECT_EQ(std::get<std::string>(params["a"].value), "https://cdn/x.png");
  EXPECT_EQ(std::get<std::string>(params["d"].value), "@5");
  EXPECT_EQ(std::get<std::string>(params["e"].value), "@w");
  EXPECT_EQ(std::get<std::string>(std::get<Params>(params["o"].value)["m"].value), "@literal");
  EXPECT_TRUE(found.lookalikes.empty());
}

TEST(FileInputs, SniffsMediaTypesFromContent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\1\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\1\0\0\0WAVEfmt ", 16), "audio/wav"},
      {std::string("\0\0\0\x18"
                   "ftypisom",
                   12),
       "video/mp4"},
      {std::string("\0\0\0\x14"
                   "ftypqt  ",
                   12),
       "video/quicktime"},
      {"\x1a\x45\xdf\xa3", "video/webm"},
      {"ID3\4", "audio/mpeg"},
      {"OggS", "audio/ogg"},
      {"fLaC", "audio/flac"},
      {"hello", ""},
      {"", ""},
  };
  // Text without a known signature, and empty input, sniff as an empty type rather than a guess.
  for (const auto& [data, type] : cases) EXPECT_EQ(SniffMediaType(data), type) << type;
}

TEST(FileInputs, ReadsRegularFilesWithinTheCap) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "f", std::string(1024, 'a'));
  // A 1024-byte file passes a cap of 1024 exactly and fails a cap of 1023, so the cap is
  // inclusive.
  auto read = ReadInputFile((dir.path() / "f").string(), 1024);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1024u);
  auto over = ReadInputFile((dir.path() / "f").string(), 1023);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "cannot upload " + (dir.path() / "f").string() + ": larger than 1023 bytes");
}

// The cap holds for the bytes read, not only for the size the file claims:
// a file still being written, or one of /proc, says less than it holds.
TEST(FileInputs, TheCapHoldsForAFileThatHoldsMoreThanItsSizeSays) {
  const std::string path = "/proc/self/maps";  // a regular file of size 0
  auto whole = ReadInputFile(path, 1 << 20);
  ASSERT_TRUE(whole) << whole.error().text();
  // The whole map must exceed 100 bytes for the next read, capped at 100, to be a real test of the
  // limit.
  ASSERT_GT(whole->size(), 100u);
  auto over = ReadInputFile(path, 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "cannot upload /proc/self/maps: larger than 100 bytes");
}

}  // namespace
}  // namespace lumora::generation
