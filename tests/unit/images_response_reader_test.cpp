/*
 * Checks the reading of generation answers, both the one-shot ReadGenerateResponse and the
 * streaming GenerateResponseReader fed in pieces. Each result is compared by writing the record
 * back with a compact writer, so known members come out sorted and anything the reader skipped is
 * absent. Streaming must give the same record, or the same error offset, for every piece size. A
 * reader built with keep=false stores only the length of each b64_json picture.
 */
#include "images/response_reader.hpp"

#include <gtest/gtest.h>

namespace lumora::images {
namespace {

// Renders a response compactly; a writer failure becomes a string, so it shows up in the
// comparison instead of stopping the run.
std::string Written(const GenerateResponse& response) {
  json::Writer writer(false);
  WriteGenerateResponse(writer, response);
  auto text = std::move(writer).Finish();
  return text ? *text : "writer error: " + text.error().text();
}

TEST(ReadGenerateResponse, ReadsWhatItKnowsAndSkipsTheRest) {
  struct Case {
    const char* body;
    const char* written;
  } cases[] = {
      {R"( {"data":[{"b64_json":"QUJD","url":null,"extra":{"x":["}",{"y":"]"}]}}],
           "unknown":[1,{"a":"\"}"}],"created":-1,"usage":{"n":1.0,"a":[true,null]},
           "output_format":"png"} )",
       R"({"created":-1,"data":[{"b64_json":"QUJD"}],"output_format":"png",)"
       R"("usage":{"a":[true,null],"n":1}})"},
      {R"({"data":[{"revised_prompt":"tab\there \"q\" \\ \/ \u00e9 \ud83d\ude00 \ud800x"}]})",
       R"({"data":[{"revised_prompt":"tab\there \"q\" \\ / é 😀 �x"}]})"},
      {R"({"data":[null,{}],"data":[{"url":"u"}],"size":null,"usage":null})",
       R"({"data":[{"url":"u"}]})"},
      // Bytes that are not UTF-8 read as U+FFFD, in keys, skipped members and
      // values alike; free-form numbers keep -0.
      {"{\"data\":[{\"revised_prompt\":\"caf\xff \xe2\x82\"}],\"x\xff\":\"\xfe\","
       "\"usage\":{\"k\":[-0,1152921504606846976],\"t\":\"\xc3\"}}",
       "{\"data\":[{\"revised_prompt\":\"caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\"}],"
       "\"usage\":{\"k\":[-0,1152921504606847000],\"t\":\"\xef\xbf\xbd\"}}"},
      // The last of repeated members counts, with its own pictures.
      {R"({"data":[{"b64_json":"QUFB"}],"data":[{"b64_json":"QkJC"},{"b64_json":""}]})",
       R"({"data":[{"b64_json":"QkJC"},{}]})"},
      // A b64_json that the answer names with an escape is not set aside
      // while it arrives; it is read all the same.
      {R"({"data":[{"b64\u005fjson":"0"},{"b64_json":"QUFB"}]})",
       R"({"data":[{"b64_json":"0"},{"b64_json":"QUFB"}]})"},
      {"null", R"({"data":[]})"},
      {"{}", R"({"data":[]})"},
  };
  for (const auto& c : cases) {
    auto response = ReadGenerateResponse(c.body);
    ASSERT_TRUE(response) << c.body << ": " << response.error().text();
    EXPECT_EQ(Written(*response), c.written) << c.body;
  }
}

// A syntax error reports the 0-based offset where the text stops being JSON; in {"data":[]} x, for
// example, the stray x sits at byte 12 and an empty body fails at byte 0. A mistyped member
// reports its name, its actual type and the expected type. A created value too large for the
// integer type is a number but no integer.
TEST(ReadGenerateResponse, RejectsMalformedAndMistypedAnswers) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "invalid JSON: syntax error at byte 0"},
      {"<html>", "invalid JSON: syntax error at byte 0"},
      {R"({"data":[]} x)", "invalid JSON: syntax error at byte 12"},
      {R"({"data":[{"url":"a)", "invalid JSON: syntax error at byte 18"},
      {"{\"data\":[{\"url\":\"a\nb\"}]}", "invalid JSON: syntax error at byte 18"},
      // The offset is the byte where the text stops being JSON.
      {R"({"data":[{"url":"\x"}]})", "invalid JSON: syntax error at byte 18"},
      {R"({"unknown":[1,}],"data":[]})", "invalid JSON: syntax error at byte 14"},
      {R"({"created":tru,"data":[]})", "invalid JSON: syntax error at byte 14"},
      // After a picture, offsets count the picture's bytes as received.
      {R"({"data":[{"b64_json":"QUJDREVGR0hJ"}],"x":})", "invalid JSON: syntax error at byte 42"},
      {"[1]", "cannot read image response: the answer is array, expected object"},
      {R"({"created":"1"})",
       "cannot read image response: member \"created\" is string, expected integer"},
      {R"({"created":18446744073709551615})",
       "cannot read image response: member \"created\" is number, expected integer"},
      {R"({"data":{}})", "cannot read image response: member \"data\" is object, expected array"},
      {R"({"data":["x"]})",
       "cannot read image response: member \"data\" is string, expected object"},
      {R"({"data":[{"b64_json":false}]})",
       "cannot read image response: member \"b64_json\" is boolean, expected string"},
      {R"({"quality":[]})",
       "cannot read image response: member \"quality\" is array, expected string"},
  };
  // A failure must come back as an error result with exactly this text.
  for (const auto& c : cases) {
    auto response = ReadGenerateResponse(c.body);
    ASSERT_FALSE(response) << c.body;
    EXPECT_EQ(response.error().text(), c.error) << c.body;
  }
}

// The answer fed in pieces of `size` bytes, as it arrives from the network.
Result<GenerateResponse> ReadInPieces(std::string_view body, std::size_t size, bool keep = true) {
  // ExpectSize gives the total length up front, as a network reader would learn it; Feed then
  // takes consecutive slices, and Finish returns the record or the error.
  GenerateResponseReader reader(keep);
  reader.ExpectSize(static_cast<std::int64_t>(body.size()));
  // The last piece may be shorter than size, since substr clamps at the end of the body.
  for (std::size_t pos = 0; pos < body.size(); pos += size) reader.Feed(body.substr(pos, size));
  return reader.Finish();
}

// Piece sizes 1, 2 and 5 split escapes, surrogate pairs and picture strings at every boundary, and
// each split must give the same output, down to the offset of a syntax error. Inside a picture, \/
// decodes to / and a surrogate pair to one four-byte character. Only b64_json members that sit
// directly in data's objects are set aside.
TEST(GenerateResponseReader, PiecesOfAnySizeGiveTheSameRecordOrError) {
  struct Case {
    std::string body;
    std::string written_or_error;
  } cases[] = {
      {R"({"data":[{"b64_json":"QU\/JD\u0041\ud83d\ude00x","url":"u"}],"output_format":"png"})",
       R"({"data":[{"b64_json":"QU/JDA😀x","url":"u"}],"output_format":"png"})"},
      {R"({"data":[{"b64_json":"a\"b\\c\ud800"}]})", R"({"data":[{"b64_json":"a\"b\\c�"}]})"},
      // Only the pictures of `data` are set aside; look-alikes elsewhere are ordinary values.
      {R"({"usage":{"b64_json":"kept"},"data":[{"x":{"b64_json":"y"},"b64_json":"p"}]})",
       R"({"data":[{"b64_json":"p"}],"usage":{"b64_json":"kept"}})"},
      {R"({"data":[{"b64_json":"ab\x"}]})", "invalid JSON: syntax error at byte 26"},
      {"{\"data\":[{\"b64_json\":\"ab\ncd\"}]}", "invalid JSON: syntax error at byte 24"},
      {R"({"data":[{"b64_json":"abc)", "invalid JSON: syntax error at byte 25"},
      {R"({"data":[{"b64_json":"abc\)", "invalid JSON: syntax error at byte 26"},
      {R"({"data":[{"b64_json":"abcdef"}] x)", "invalid JSON: syntax error at byte 32"},
      {R"({"data":[{"b64_json":"QUJD","url":5}]})",
       "cannot read image response: member \"url\" is number, expected string"},
  };
  for (const auto& c : cases) {
    // The full body size feeds everything at once, the baseline that the smaller pieces must
    // match.
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{5}, c.body.size()}) {
      auto response = ReadInPieces(c.body, size);
      const std::string got = response ? Written(*response) : response.error().text();
      EXPECT_EQ(got, c.written_or_error) << c.body << " in pieces of " << size;
    }
  }
}

TEST(GenerateResponseReader, PicturesReadLikeEveryOtherString) {
  // Each text once as a picture (set aside while streaming) and once as an
  // ordinary member must give the same value.
  const char* texts[] = {
      "QUJD",
      "a\\/b\\u0041\\u00e9\\ud83d\\ude00\\udc00",
      "caf\xc3\xa9 \xff \xe2\x82 \xc3",
      "\\\"\\\\\\b\\f\\n\\r\\t",
      // Long enough that plain runs are skipped in blocks around the escapes.
      "QUJDQUJDQUJDQUJDQUJDQUJDQ\\/"
      "UJDQUJDQUJDQUJD\xc3\xa9QUJDQUJDQUJDQUJDQUJDQUJ\\u00e9QUJDQUJDQUJD",
  };
  for (const char* text : texts) {
    // The same text is used both as the picture and as revised_prompt, so the streamed picture
    // path can be compared with the ordinary string path.
    const std::string body = std::string(R"({"data":[{"b64_json":")") + text +
                             R"(","revised_prompt":")" + text + R"("}]})";
    for (std::size_t size : {std::size_t{1}, std::size_t{4}, body.size()}) {
      auto response = ReadInPieces(body, size);
      ASSERT_TRUE(response) << text << ": " << response.error().text();
      EXPECT_EQ(response->data[0].b64_json, response->data[0].revised_prompt) << text;
      // Without keeping, b64_json_size must equal the decoded byte length of the same text read as
      // an ordinary string, not its escaped length.
      auto measured = ReadInPieces(body, size, /*keep=*/false);
      ASSERT_TRUE(measured) << text;
      EXPECT_EQ(measured->data[0].b64_json_size, response->data[0].revised_prompt.size()) << text;
    }
  }
}

TEST(GenerateResponseReader, AReaderThatKeepsNoPicturesMeasuresThem) {
  const std::string body =
      R"({"data":[{"b64_json":"QUJD\/x\u00e9"},{"b64_json":"QUJDRA"},{"url":"u"}]})";
  for (std::size_t size : {std::size_t{1}, std::size_t{3}, body.size()}) {
    auto response = ReadInPieces(body, size, /*keep=*/false);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(Summary(&*response),
              "Images: 3\nImage 1 b64_json length: 8\nImage 2 b64_json length: 6\n"
              "Image 3 URL: u");
    // Nothing of the picture's text is stored, only its size.
    EXPECT_EQ(response->data[0].b64_json, "");
  }
  // An invalid escape inside a measured picture still fails as a syntax error instead of being
  // counted.
  auto broken = ReadInPieces(R"({"data":[{"b64_json":"QUJD\q"}]})", 2, /*keep=*/false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "invalid JSON: syntax error at byte 28");
}

}  // namespace
}  // namespace lumora::images
