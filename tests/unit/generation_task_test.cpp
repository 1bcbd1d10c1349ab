/*
 * Tests ReadTaskStatus, which fills a TaskStatus from a JSON task record, and WriteTaskStatus,
 * which writes the record back out. Reading is lenient: unknown members are skipped, a member of
 * the wrong type is reported while the other members are still read, and the error member may be a
 * string or an object. Writing uses a fixed member order and leaves out empty optional parts.
 */
#include "generation/task.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/json_any.hpp"

namespace lumora::generation {
namespace {

// Writes indented. On a writer failure it returns the error text instead of the JSON.
std::string Indented(const TaskStatus& task) {
  json::Writer writer(true);
  WriteTaskStatus(writer, task);
  auto text = std::move(writer).Finish();
  return text ? *text : "writer error: " + text.error().text();
}

// A non-empty error_message wins over message, and the error is written as {"Message": ...}. The
// absent model is still written as an empty string.
TEST(TaskStatus, FailedRecordWritesErrorAsMessageObject) {
  TaskStatus task;
  ASSERT_TRUE(ReadTaskStatus(
      R"({"id":"t1","status":"failed","error":{"error_message":"x","message":"y"},"created_at":1})",
      task));
  EXPECT_EQ(Indented(task),
            "{\n"
            "  \"id\": \"t1\",\n"
            "  \"status\": \"failed\",\n"
            "  \"model\": \"\",\n"
            "  \"error\": {\n"
            "    \"Message\": \"x\"\n"
            "  },\n"
            "  \"created_at\": 1\n"
            "}");
}

// Members come out in declared order whatever the input order, the unknown member is dropped, and
// a null error writes nothing. Content items always write type and url, but an img_id of 0 and
// missing duration or id are omitted. An output entry without content writes null. URLs() skips
// empty urls. extra_info is sorted, 10.0 is written as 10 and angle brackets are escaped.
TEST(TaskStatus, FullRecordKeepsDeclaredOrderAndOmitsEmptyMembers) {
  TaskStatus task;
  ASSERT_TRUE(ReadTaskStatus(R"({
    "usage": {"cost": "0.10", "quantity": 2, "unit_price": "0.05",
              "extra_info": {"z": 10.0, "a": [1, "<b>"]}},
    "progress": 0.5, "created_at": 1700000000, "model": "m",
    "output": [
      {"content": [{"type": "video", "url": "u1", "duration": "5", "id": "c1", "img_id": 7},
                   {"type": "image", "url": "", "img_id": 0}]},
      {},
      {"content": [{"url": "u2"}]}
    ],
    "status": "completed", "id": "t2", "unknown": {"x": 1}, "error": null})",
                             task));
  EXPECT_EQ(task.URLs(), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(Indented(task), R"({
  "id": "t2",
  "status": "completed",
  "model": "m",
  "output": [
    {
      "content": [
        {
          "type": "video",
          "url": "u1",
          "duration": "5",
          "id": "c1",
          "img_id": 7
        },
        {
          "type": "image",
          "url": ""
        }
      ]
    },
    {
      "content": null
    },
    {
      "content": [
        {
          "type": "",
          "url": "u2"
        }
      ]
    }
  ],
  "created_at": 1700000000,
  "progress": 0.5,
  "usage": {
    "cost": "0.10",
    "quantity": 2,
    "unit_price": "0.05",
    "extra_info": {
      "a": [
        1,
        "\u003cb\u003e"
      ],
      "z": 10
    }
  }
})");
}

// An empty object still yields an error, only with an empty message. An empty error_message falls
// back to message.
TEST(TaskStatus, ErrorMemberForms) {
  struct Case {
    const char* error;
    const char* message;
  } cases[] = {
      {R"("q")", "q"},
      {R"({"error_message":"a","message":"b"})", "a"},
      {R"({"error_message":"","message":"b"})", "b"},
      {R"({"message":"b"})", "b"},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    TaskStatus task;
    ASSERT_TRUE(ReadTaskStatus(std::string(R"({"error":)") + c.error + "}", task)) << c.error;
    ASSERT_TRUE(task.error.has_value()) << c.error;
    EXPECT_EQ(task.error->message, c.message) << c.error;
  }
}

// Both created_at and progress have the wrong type, but only created_at is reported. Reading goes
// on, so id, status and the URL are still set (despite img_id 1.5), while created_at stays 0.
TEST(TaskStatus, TypeErrorIsReportedAfterTheOtherMembers) {
  TaskStatus task;
  auto read = ReadTaskStatus(
      R"({"id":"t1","created_at":"soon","output":[{"content":[{"url":"u","img_id":1.5}]}],)"
      R"("status":"completed","progress":"half"})",
      task);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(),
            "cannot read task record: member \"created_at\" is string, expected integer");
  EXPECT_EQ(task.id, "t1");
  EXPECT_EQ(task.status, "completed");
  EXPECT_EQ(task.created_at, 0);
  EXPECT_EQ(task.URLs(), (std::vector<std::string>{"u"}));
}

// An error member that cannot be read stops the read at that point: status, which comes before it,
// is set, while id, which comes after, stays empty. A bad nested message stops the read just the
// same, before status.
TEST(TaskStatus, UnreadableErrorMemberStopsTheRead) {
  TaskStatus task;
  auto read = ReadTaskStatus(R"({"status":"failed","error":42,"id":"after"})", task);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(),
            "cannot read task record: member \"error\" is number, expected string or object");
  EXPECT_EQ(task.status, "failed");
  EXPECT_EQ(task.id, "");
  EXPECT_FALSE(task.error.has_value());

  TaskStatus nested;
  EXPECT_FALSE(ReadTaskStatus(R"({"error":{"message":1},"status":"failed"})", nested));
  EXPECT_EQ(nested.status, "");
}

// Answers are read leniently: text that is not UTF-8 becomes U+FFFD, and the
// numbers of free-form members keep -0 and the reference number forms.
TEST(TaskStatus, LenientTextAndNumberForms) {
  TaskStatus task;
  ASSERT_TRUE(
      ReadTaskStatus("{\"id\":\"t\xff\",\"status\":\"\\udc00ok\",\"progress\":-0,"
                     "\"usage\":{\"extra_info\":{\"n\":-0,\"big\":1152921504606846976}}}",
                     task));
  EXPECT_EQ(task.id, "t\xef\xbf\xbd");
  EXPECT_EQ(task.status, "\xef\xbf\xbdok");
  // The sign of -0 survives in progress.
  EXPECT_TRUE(std::signbit(task.progress));
  json::Writer w(false);
  json::WriteAny(w, task.usage->extra_info);
  // The large integer comes back as 1152921504606847000, so it is held as a double and written in
  // its shortest form.
  EXPECT_EQ(*std::move(w).Finish(), R"({"big":1152921504606847000,"n":-0})");
}

// A price written as a JSON number, or a quantity as a text, still reads:
// the price as the number's text, never through a sum in binary fractions.
TEST(TaskStatus, PricesAsNumbersAndQuantitiesAsTexts) {
  struct Case {
    const char* usage;
    const char* cost;
    std::int64_t quantity;
    const char* unit_price;
    bool reads;
  } cases[] = {
      {R"({"cost":0.35,"quantity":5,"unit_price":0.07})", "0.35", 5, "0.07", true},
      {R"({"cost":"0.35","quantity":"5","unit_price":"0.07"})", "0.35", 5, "0.07", true},
      {R"({"cost":12,"quantity":1,"unit_price":12})", "12", 1, "12", true},
      {R"({"cost":"0.35","quantity":"five","unit_price":"0.07"})", "0.35", 0, "0.07", false},
      {R"({"cost":true,"quantity":5})", "", 5, "", false},
  };
  // A bad quantity ("five") fails the read but leaves cost and unit_price set and quantity at 0. A
  // boolean cost fails and leaves both prices empty, while quantity is still read as 5. Status is
  // set in every case.
  for (const auto& c : cases) {
    TaskStatus task;
    const std::string body = std::string(R"({"id":"t","status":"completed","usage":)") + c.usage + "}";
    EXPECT_EQ(static_cast<bool>(ReadTaskStatus(body, task)), c.reads) << c.usage;
    ASSERT_TRUE(task.usage.has_value()) << c.usage;
    EXPECT_EQ(task.status, "completed") << c.usage;
    EXPECT_EQ(task.usage->cost, c.cost) << c.usage;
    EXPECT_EQ(task.usage->quantity, c.quantity) << c.usage;
    EXPECT_EQ(task.usage->unit_price, c.unit_price) << c.usage;
  }
}

// A body that is not an object fails and leaves status empty, while a literal null reads as
// success and sets nothing.
TEST(TaskStatus, BodiesThatAreNoRecord) {
  for (const char* body : {"<html>bad gateway</html>", "", "[1]", "\"x\""}) {
    TaskStatus task;
    EXPECT_FALSE(ReadTaskStatus(body, task)) << body;
    EXPECT_EQ(task.status, "") << body;
  }
  TaskStatus null_record;
  EXPECT_TRUE(ReadTaskStatus("null", null_record));
}

}  // namespace
}  // namespace lumora::generation
