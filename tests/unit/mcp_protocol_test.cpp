/*
 * Tests the MCP protocol layer. LineReader splits input chunks into lines under a length limit,
 * and ReadMessage classifies JSON-RPC lines and picks error codes. Serialize writes one-line
 * output, and Negotiation decides per method whether a request may go ahead under a handshake
 * revision or a per-request one. Helpers read progress tokens, flatten tool arguments and build a
 * JSON schema from model parameters. Each test runs a table of cases and names the failing case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"

namespace lumora::mcp {
namespace {

using nlohmann::json;

// Feeds the chunks in order into one reader, collecting lines as they complete. Finish is called
// only when asked, so a test can check that a trailing partial line is held back until end of
// input.
std::vector<LineReader::Line> feed(LineReader& reader, const std::vector<std::string>& chunks,
                                   bool finish) {
  std::vector<LineReader::Line> lines;
  for (const auto& chunk : chunks) reader.Feed(chunk, lines);
  if (finish) reader.Finish(lines);
  return lines;
}

TEST(LineReader, SplitsLinesAcrossChunksAndRefusesLongOnesUnkept) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool finish;
    std::vector<std::string> texts;  // "!" marks an oversized line
  };
  const std::vector<Case> cases = {
      {"one line", {"{\"a\":1}\n"}, false, {"{\"a\":1}"}},
      {"split across chunks", {"{\"a\"", ":1}\n{", "}\n"}, false, {"{\"a\":1}", "{}"}},
      {"CRLF", {"x\r\n"}, false, {"x"}},
      {"no newline until the end", {"x"}, true, {"x"}},
      {"no newline, not ended", {"x"}, false, {}},
      {"exactly at the limit", {"0123456789\n"}, false, {"0123456789"}},
      {"over the limit, then a good line", {"0123456", "789AB\nok\n"}, false, {"!", "ok"}},
      {"over the limit at the end of input", {"0123456789ABC"}, true, {"!"}},
      {"empty line", {"\n"}, false, {""}},
  };
  for (const auto& c : cases) {
    // The limit is 10 bytes: '0123456789' is exactly 10 and passes. '0123456' plus '789AB' joins
    // into 12 bytes and comes out as one oversized line, and the 'ok' after it is still read.
    LineReader reader(10);
    std::vector<std::string> texts;
    for (const auto& line : feed(reader, c.chunks, c.finish)) {
      texts.push_back(line.oversized ? "!" : line.text);
    }
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

TEST(ReadMessage, KindsAndErrorCodes) {
  struct Case {
    const char* line;
    Message::Kind kind;
    int code;
    json id;
  };
  using K = Message::Kind;
  // A parse failure, whether bad JSON or invalid UTF-8, gives a null id. Once an object is read, a
  // string or integer id is kept so the error reply can name the request, while object and
  // fractional ids are dropped. Arrays and bare values are invalid requests, and params must be an
  // object.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", K::kRequest, 0, 1},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{}})", K::kRequest, 0, "a"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", K::kNotification, 0, nullptr},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", K::kResponse, 0, 3},
      {R"({"jsonrpc":"2.0","id":1,"method":"x")", K::kInvalid, kParseError, nullptr},
      {"\xff\xfe", K::kInvalid, kParseError, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", K::kInvalid, kInvalidRequest, nullptr},
      {R"({"id":1,"method":"ping"})", K::kInvalid, kInvalidRequest, 1},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", K::kInvalid, kInvalidRequest, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", K::kInvalid, kInvalidRequest, 1},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", K::kInvalid, kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", K::kInvalid, kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":[1]})", K::kInvalid, kInvalidParams, 2},
      {R"(42)", K::kInvalid, kInvalidRequest, nullptr},
  };
  for (const auto& c : cases) {
    const Message message = ReadMessage(c.line);
    EXPECT_EQ(message.kind, c.kind) << c.line;
    EXPECT_EQ(message.code, c.code) << c.line;
    EXPECT_EQ(message.id, c.id) << c.line;
  }
}

TEST(ReadMessage, DeepNestingIsAParseErrorNotACrash) {
  // 200000 nested brackets must yield kParseError, with the test process surviving the parse.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(ReadMessage(deep).code, kParseError);
}

TEST(Serialize, OneLineWithInvalidTextReplaced) {
  // The newline inside the value is escaped as backslash-n and the invalid 0xff byte does not
  // appear in the output, so each message stays on one line.
  const std::string text = Serialize({{"text", "a\nb\xff"}});
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\\n"), std::string::npos);
  EXPECT_EQ(text.find('\xff'), std::string::npos);
}

// Builds params that carry a per-request protocol revision under _meta, plus an empty client
// capabilities object unless with_capabilities is false.
json meta(const std::string& version, bool with_capabilities = true) {
  json m = {{kMetaProtocolVersion, version}};
  if (with_capabilities) m[kMetaClientCapabilities] = json::object();
  return {{"_meta", m}};
}

TEST(Negotiation, BothRevisionsPerRequest) {
  struct Case {
    const char* name;
    bool initialized;
    std::string method;
    json params;
    bool ok;
    bool per_request;
    int code;
  };
  // A per-request revision without initialize is accepted and flagged per_request. An unknown
  // revision is refused with kUnsupportedProtocolVersion, as is a handshake revision sent per
  // request after initialize. Missing capabilities give kInvalidParams. Ping sent with a
  // per-request revision is refused as kMethodNotFound, while plain ping works before initialize.
  const std::vector<Case> cases = {
      {"per-request revision without a handshake", false, "tools/list", meta("2026-07-28"), true,
       true, 0},
      {"discover", false, "server/discover", meta("2026-07-28"), true, true, 0},
      {"an unknown revision", false, "tools/list", meta("2099-01-01"), false, false,
       kUnsupportedProtocolVersion},
      {"a handshake revision sent per request", true, "tools/list", meta("2025-11-25"), false,
       false, kUnsupportedProtocolVersion},
      {"no capabilities", false, "tools/list", meta("2026-07-28", false), false, false,
       kInvalidParams},
      {"handshake methods are gone per request", false, "ping", meta("2026-07-28"), false, false,
       kMethodNotFound},
      {"nothing before initialize", false, "tools/list", json::object(), false, false,
       kInvalidParams},
      {"ping before initialize", false, "ping", nullptr, true, false, 0},
      {"after initialize", true, "tools/call", json::object(), true, false, 0},
  };
  for (const auto& c : cases) {
    Negotiation negotiation;
    if (c.initialized) negotiation.Initialize({{"protocolVersion", "2025-11-25"}});
    const auto verdict = negotiation.Check(c.method, c.params);
    EXPECT_EQ(verdict.ok, c.ok) << c.name;
    EXPECT_EQ(verdict.per_request, c.per_request) << c.name;
    EXPECT_EQ(verdict.code, c.code) << c.name;
  }
  Negotiation negotiation;
  const auto refused = negotiation.Check("tools/list", meta("2099-01-01"));
  // The refusal data lists both supported revisions, newest first, and echoes the requested one.
  EXPECT_EQ(refused.data, json({{"supported", {"2026-07-28", "2025-11-25"}},
                                {"requested", "2099-01-01"}}));
}

TEST(Negotiation, InitializeAnswersTheAskedHandshakeRevisionOrItsOwn) {
  // Initialize echoes a requested handshake revision that it knows. A request for the per-request
  // revision, a non-string value or null params all get the server's own handshake revision, and
  // in every case the negotiation counts as initialized.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
      {{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {{{"protocolVersion", "2026-07-28"}}, "2025-11-25"},
      {{{"protocolVersion", 3}}, "2025-11-25"},
      {nullptr, "2025-11-25"},
  };
  for (const auto& [params, version] : cases) {
    Negotiation negotiation;
    EXPECT_EQ(negotiation.Initialize(params), version) << params.dump();
    EXPECT_TRUE(negotiation.Initialized());
  }
}

TEST(ProgressToken, StringsAndIntegersOnly) {
  // Only a string or integer progressToken inside an object _meta is returned. An array token, a
  // non-object _meta and null params give none.
  EXPECT_EQ(ProgressToken({{"_meta", {{"progressToken", "t"}}}}), json("t"));
  EXPECT_EQ(ProgressToken({{"_meta", {{"progressToken", 4}}}}), json(4));
  EXPECT_FALSE(ProgressToken({{"_meta", {{"progressToken", {1}}}}}));
  EXPECT_FALSE(ProgressToken({{"_meta", 1}}));
  EXPECT_FALSE(ProgressToken(nullptr));
}

TEST(FlattenParams, NestedObjectsByDottedNamesOthersAsJsonText) {
  // Nested objects become dotted keys holding their scalars as text, so camera.speed becomes
  // "0.5". Arrays and empty objects are kept as JSON text, and a top-level array is refused.
  auto flat = FlattenParams(json::parse(
      R"({"prompt":"a cat","duration":5,"fast":true,"camera":{"type":"simple","speed":0.5},
          "frames":["a","b"],"empty":{}})"));
  ASSERT_TRUE(flat);
  const generation::FlatParams expected = {
      {"prompt", "a cat"},     {"duration", "5"},  {"fast", "true"},
      {"camera.type", "simple"}, {"camera.speed", "0.5"}, {"frames", R"(["a","b"])"},
      {"empty", "{}"}};
  EXPECT_EQ(*flat, expected);
  EXPECT_FALSE(FlattenParams(json::array()));
}

TEST(ParamsSchema, TypesRangesEnumsAndNesting) {
  // For an int parameter, min and max come out as 2.0 and 12.0, the default 5.0 as integer 5, and
  // the enum strings '5' and '10' as integers. A 'string|array' type becomes a two-type list, and
  // object children nest with their own required list.
  models::ModelParam duration{.name = "duration", .type = "int", .required = true};
  duration.constraints = models::ParamConstraints{};
  duration.constraints->min = 2;
  duration.constraints->max = 12;
  duration.constraints->default_value = 5.0;
  duration.constraints->enum_values = std::vector<std::string>{"5", "10"};
  models::ModelParam frame{.name = "frame", .type = "string|array"};
  models::ModelParam camera{.name = "camera", .type = "object"};
  camera.children.push_back({.name = "type", .type = "string", .required = true});
  const json schema = ParamsSchema({duration, frame, camera});
  EXPECT_EQ(schema, json::parse(R"({
    "type": "object",
    "required": ["duration"],
    "properties": {
      "duration": {"type": "integer", "minimum": 2.0, "maximum": 12.0, "default": 5,
                   "enum": [5, 10]},
      "frame": {"type": ["string", "array"]},
      "camera": {"type": "object", "required": ["type"],
                 "properties": {"type": {"type": "string"}}}
    }})"));
}

}  // namespace
}  // namespace lumora::mcp
