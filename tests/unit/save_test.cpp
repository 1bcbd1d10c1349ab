/*
 * Tests how generation results are saved. SafeStem turns an ID into a file-name stem, ExtensionFor
 * picks an extension from a content type or URL, and SniffImageType recognises pictures by their
 * leading bytes. DecodeBase64 and the incremental Base64Decoder decode results that arrive as
 * text. A Saver opened on a directory with a session and an error stream writes base64 pictures as
 * prefix-index files and downloads URLs within the limits given to SetLimits. The download tests
 * run against a FakeServer and check that a refused save leaves the directory empty, prints
 * nothing and records nothing in Saved().
 */
#include "save/saver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_session.hpp"

namespace lumora::save {
namespace {

using testing::FakeServer;
using testing::Reply;
using testing::TempDir;
using testing::TestSession;

TEST(Save, SafeStemKeepsOnlyPlainCharacters) {
  // Every character other than letters, digits, '_' and '-' becomes '_', so neither '.' nor '/'
  // survives; "../../etc/passwd" gives six underscores, then etc_passwd. An empty ID becomes
  // "file", and a 300-character one is cut to 128.
  const std::pair<std::string, std::string> cases[] = {
      {"d758n65e878c73cmdg20", "d758n65e878c73cmdg20"}, {"task_1-A", "task_1-A"}, {"..", "__"},
      {"../../etc/passwd", "______etc_passwd"},         {"a b\nc\x1b", "a_b_c_"}, {"", "file"},
      {std::string(300, 'x'), std::string(128, 'x')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SafeStem(in), out) << in;
}

TEST(Save, ExtensionFromContentTypeThenURLThenBin) {
  // A known content type wins, ignoring case and parameters. Otherwise the last dot-suffix of the
  // URL path's final name is used, lower-cased and without the query, if it is short and plain:
  // x.tar.gz gives .gz, while '$', '%', a dot-only name or a dot in a directory give .bin. An
  // unknown type such as text/html with no usable URL also gives .bin.
  struct Case {
    std::string type, url, ext;
  } cases[] = {
      {"image/png", "https://cdn/x.jpg", ".png"},
      {"Video/MP4; codecs=avc1", "https://cdn/x", ".mp4"},
      {"application/octet-stream", "https://cdn/a/clip.WebM?sig=1", ".webm"},
      {"", "https://cdn/a.b/noext", ".bin"},
      {"", "https://cdn/x.tar.gz", ".gz"},
      {"", "https://cdn/x.a$b", ".bin"},
      {"", "https://cdn/x.toolongextension", ".bin"},
      {"", "https://cdn/.hidden", ".bin"},
      {"", "https://cdn/x.sh%2F..%2Fy", ".bin"},
      {"text/html", "not a url", ".bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionFor(c.type, c.url), c.ext) << c.type << c.url;
}

TEST(Save, RecognisesPictures) {
  // Only leading signatures count: PNG, JPEG, GIF, and a RIFF container whose type at byte 8 is
  // WEBP. Another RIFF type, or too few bytes, gives an empty string.
  EXPECT_EQ(SniffImageType(std::string("\x89PNG\r\n\x1a\n", 8)), "image/png");
  EXPECT_EQ(SniffImageType("\xff\xd8\xff\xe0"), "image/jpeg");
  EXPECT_EQ(SniffImageType("GIF89a.."), "image/gif");
  EXPECT_EQ(SniffImageType(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(SniffImageType(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), "");
  EXPECT_EQ(SniffImageType("ABC"), "");
}

TEST(Save, DecodesStandardBase64) {
  // Padding is optional, whitespace anywhere is skipped, and the standard alphabet with '+' and
  // '/' is used.
  const std::pair<std::string, std::string> good[] = {
      {"QUJD", "ABC"}, {"QUI=", "AB"},     {"QUI", "AB"},        {"QQ==", "A"},
      {"", ""},        {"Q U\nJD", "ABC"}, {"+/8=", "\xfb\xff"},
  };
  for (const auto& [in, out] : good) {
    auto decoded = DecodeBase64(in);
    ASSERT_TRUE(decoded) << in;
    EXPECT_EQ(*decoded, out) << in;
  }
  // The URL-safe '-' and '_' are refused, as are a single leftover character that cannot form a
  // byte, data after padding, and a control byte that is not whitespace.
  for (const std::string bad : {"QU-D", "QU_D", "Q", "QQ==QQ", "QUJD\x01"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
}

// A picture is decoded block by block into its file: the pieces, wherever
// they are cut, must give what decoding the whole text gives.
TEST(Save, Base64DecodedInPiecesGivesTheWholeDecoding) {
  // For every cut point from 0 to the full length, feeding both halves to one decoder must
  // succeed, leave it Finished and give exactly the whole decoding. The decoder therefore has to
  // carry partial groups and padding across Feed calls.
  for (const std::string text : {"QUJDRA==", " QUJ\nDRE\tVG", "+/8=", "QUI"}) {
    const auto whole = DecodeBase64(text);
    ASSERT_TRUE(whole) << text;
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      Base64Decoder decoder;
      std::string out;
      ASSERT_TRUE(decoder.Feed(text.substr(0, cut), out)) << text << " " << cut;
      ASSERT_TRUE(decoder.Feed(text.substr(cut), out)) << text << " " << cut;
      EXPECT_TRUE(decoder.Finished()) << text;
      EXPECT_EQ(out, *whole) << text << " " << cut;
    }
  }
  // A picture larger than a block, with line breaks: the file holds its bytes.
  std::string picture = "\x89PNG\r\n\x1a\n";
  // The filler i*7 % 251 makes the bytes vary, so a block decoded out of place would show up in
  // the comparison.
  for (int i = 0; picture.size() < 700 * 1024; ++i) picture += static_cast<char>(i * 7 % 251);
  std::string b64;
  {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Encodes by hand: each byte shifts 8 bits in, and each full 6 bits yields one character.
    // Higher bits are never cleared, but only the low 6 bits below the held count are read.
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : picture) {
      bits = (bits << 8) | c;
      held += 8;
      while (held >= 6) {
        held -= 6;
        b64 += kAlphabet[(bits >> held) & 63];
        // The size includes the newlines already written, so with 77 characters per line a break
        // follows every 76 data characters: 76 % 77, then 153 % 77, both give 76.
        if (b64.size() % 77 == 76) b64 += '\n';
      }
    }
    // The 2 or 4 leftover bits are padded with zeros into one last character, and no '=' is added
    // because the decoder accepts unpadded text.
    if (held > 0) b64 += kAlphabet[(bits << (6 - held)) & 63];
  }
  TempDir dir;
  std::ostringstream err;
  auto saver = Saver::Open(dir.path().string(), TestSession(), err, false);
  ASSERT_TRUE(saver);
  // The declared image/jpeg loses to what the bytes show, and the file name is the prefix, a dash
  // and the index.
  ASSERT_TRUE(saver->WriteBase64(b64, "image/jpeg", "image", 1));
  EXPECT_EQ(testing::ReadFile(dir.path() / "image-1.png"), picture);  // sniffed: PNG
  EXPECT_EQ(*DecodeBase64(b64), picture);
  // An invalid character fails the write, and no file is left under the name the declared type
  // would give.
  EXPECT_FALSE(saver->WriteBase64("QUJD*", "image/png", "image", 2));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "image-2.png"));
}

TEST(Save, DownloadRefusesOversizedAndNonWebAddressesLeavingNothing) {
  FakeServer server;
  // The 5000-byte body exceeds the 4096-byte limit set below.
  server.On("GET", "/big", Reply{200, std::string(5000, 'x'), "video/mp4"});
  TempDir dir;
  std::ostringstream err;
  auto saver =
      Saver::Open((dir.path() / "out").string(), TestSession(), err, /*progress_bar=*/false);
  ASSERT_TRUE(saver);
  // The first value is the byte limit, which the error text shows as 4.0 KiB.
  saver->SetLimits(4096, 60'000);

  auto big = saver->Download(server.URL() + "/big", "t", 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(),
            "failed to download \"" + server.URL() + "/big\": larger than 4.0 KiB");
  // Schemes other than http and https, and text with no scheme, are all refused with the same
  // ending.
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "no scheme"}) {
    auto refused = saver->Download(url, "t", 2);
    ASSERT_FALSE(refused) << url;
    EXPECT_TRUE(refused.error().text().ends_with("not an http or https URL")) << url;
  }
  // Open created the out directory, and neither the oversized download nor the refused ones left
  // anything in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "out"));
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(saver->Saved().empty());
}

TEST(Save, RedirectToAnotherSchemeIsNotFollowed) {
  FakeServer server;
  // The server redirects to a file URL. The download must fail without following it, and nothing
  // is written.
  Reply redirect{302, ""};
  redirect.headers = {{"Location", "file:///etc/hostname"}};
  server.On("GET", "/r", redirect);
  TempDir dir;
  std::ostringstream err;
  auto saver = Saver::Open(dir.path().string(), TestSession(), err, false);
  ASSERT_TRUE(saver);
  EXPECT_FALSE(saver->Download(server.URL() + "/r", "t", 1));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace lumora::save
