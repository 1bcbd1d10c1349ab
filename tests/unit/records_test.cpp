/*
 * Checks the JSON reading and writing of model records. ReadModelSpec and ReadModelsListResponse
 * turn parsed nlohmann::json into ModelSpec and ModelsListResponse, and ModelSpecJSON and
 * ModelsListResponseJSON write them back as two-space-indented text ending in a newline. The
 * written members follow a fixed order whatever the input order, and unknown members are dropped.
 * Null optional values are left out, while an absent header map, parameter list or modality list
 * is written as null. A member of the wrong JSON type fails the whole read, and the error names
 * that member.
 */
#include "models/records.hpp"

#include <gtest/gtest.h>

namespace lumora::models {
namespace {

using nlohmann::json;

// Parses the text and reads it as a ModelSpec. When the read fails it records a non-fatal failure
// with the reader's error text and hands back a default ModelSpec, so the calling test goes on and
// fails on its own checks.
ModelSpec readSpec(const std::string& text) {
  auto spec = ReadModelSpec(json::parse(text));
  EXPECT_TRUE(spec) << spec.error().text();
  return spec ? *spec : ModelSpec{};
}

TEST(ModelRecords, SpecRoundTripKeepsOrderBoundsAndNumberForms) {
  // Members arrive out of order, with unknown members and nulls mixed in.
  const ModelSpec spec = readSpec(R"({
    "agent_prompt": "POST <endpoint> & poll",
    "unknown": {"deep": [1, 2]},
    "api": {"method": "POST", "headers": {"X-B": "2", "Authorization": "Bearer <key>"},
            "endpoint": "https://api.lumora.cloud/v1/tasks"},
    "model_id": "kirin_v2_6_i2v", "vendor": "kirin", "name": "Kirin", "type": "Video",
    "parameters": [
      {"name": "duration", "type": "int", "required": true,
       "constraints": {"min": 0, "max": 1e21, "enum": ["5", "10"], "default": 5.0,
                       "max_items": null, "min_length": 0},
       "example": 10.0},
      {"name": "image", "path": "input.image", "type": "object", "example": null,
       "constraints": null,
       "children": [{"name": "url", "type": "string", "constraints": {},
                     "example": {"b": 1e-7, "a": [2.50, "x"]}}]}
    ]
  })");

  // The writer returns a result that can fail as well, so it is checked before its text is
  // compared.
  auto text = ModelSpecJSON(spec);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, R"({
  "model_id": "kirin_v2_6_i2v",
  "name": "Kirin",
  "vendor": "kirin",
  "type": "Video",
  "api": {
    "endpoint": "https://api.lumora.cloud/v1/tasks",
    "method": "POST",
    "headers": {
      "Authorization": "Bearer \u003ckey\u003e",
      "X-B": "2"
    }
  },
  "parameters": [
    {
      "name": "duration",
      "path": "",
      "type": "int",
      "required": true,
      "description": "",
      "constraints": {
        "enum": [
          "5",
          "10"
        ],
        "default": 5,
        "min": 0,
        "max": 1e+21,
        "min_length": 0
      },
      "example": 10
    },
    {
      "name": "image",
      "path": "input.image",
      "type": "object",
      "required": false,
      "description": "",
      "children": [
        {
          "name": "url",
          "path": "",
          "type": "string",
          "required": false,
          "description": "",
          "constraints": {},
          "example": {
            "a": [
              2.5,
              "x"
            ],
            "b": 1e-7
          }
        }
      ]
    }
  ],
  "agent_prompt": "POST \u003cendpoint\u003e \u0026 poll"
}
)");
  // Numbers of free-form values are held as doubles for the parameter checks too.
  EXPECT_TRUE(spec.parameters->at(0).example->is_number_float());
  // A null max_items reads as no value, which is why it does not appear in the written
  // constraints.
  EXPECT_FALSE(spec.parameters->at(0).constraints->max_items.has_value());
}

TEST(ModelRecords, AbsentListsAndObjectsAreWrittenAsNull) {
  // An empty object reads without error. Every string member comes out empty, while the absent
  // headers map and parameters list are written as null, not as empty containers.
  EXPECT_EQ(*ModelSpecJSON(readSpec("{}")), R"({
  "model_id": "",
  "name": "",
  "vendor": "",
  "type": "",
  "api": {
    "endpoint": "",
    "method": "",
    "headers": null
  },
  "parameters": null,
  "agent_prompt": ""
}
)");

  // The extra member is ignored. A model without name, type or description gets empty strings, an
  // empty input list stays [], and an absent or null output list is written as null.
  auto list = ReadModelsListResponse(json::parse(R"({
    "total": 23, "page": 2, "page_size": 20, "total_pages": 2, "extra": true,
    "models": [{"id": "kirin_x", "name": "X", "type": "Video", "input_modalities": ["Text"]},
               {"id": "y", "input_modalities": [], "output_modalities": null}]})"));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*ModelsListResponseJSON(*list), R"({
  "models": [
    {
      "id": "kirin_x",
      "name": "X",
      "type": "Video",
      "description": "",
      "input_modalities": [
        "Text"
      ],
      "output_modalities": null
    },
    {
      "id": "y",
      "name": "",
      "type": "",
      "description": "",
      "input_modalities": [],
      "output_modalities": null
    }
  ],
  "total": 23,
  "page": 2,
  "page_size": 20,
  "total_pages": 2
}
)");
  // A default-constructed response writes its models list as null and every counter as 0.
  EXPECT_EQ(*ModelsListResponseJSON(ModelsListResponse{}),
            "{\n  \"models\": null,\n  \"total\": 0,\n  \"page\": 0,\n  \"page_size\": 0,\n"
            "  \"total_pages\": 0\n}\n");
}

TEST(ModelRecords, WrongJSONTypeFailsTheWholeRead) {
  // Each text has one member of the wrong JSON type (a string where a number is wanted, a number
  // in a string enum, a fraction for a length, a list for an object, a bad name inside children)
  // or is not an object at all. Every one must fail instead of skipping the member, and the error
  // must carry the common prefix.
  const char* spec_cases[] = {
      R"("text")",
      R"({"model_id": 5})",
      R"({"api": []})",
      R"({"api": {"headers": {"A": 1}}})",
      R"({"parameters": {}})",
      R"({"parameters": [{"required": "yes"}]})",
      R"({"parameters": [{"constraints": {"min": "0"}}]})",
      R"({"parameters": [{"constraints": {"enum": [5]}}]})",
      R"({"parameters": [{"constraints": {"max_length": 2.5}}]})",
      R"({"parameters": [{"constraints": []}]})",
      R"({"parameters": [{"children": [{"name": ["deep"]}]}]})",
  };
  for (const char* text : spec_cases) {
    auto spec = ReadModelSpec(json::parse(text));
    ASSERT_FALSE(spec) << text;
    EXPECT_TRUE(spec.error().text().starts_with("json: cannot read ")) << spec.error().text();
  }
  // For the list, a string total, a fractional page, a page_size of 18446744073709551615, a
  // numeric id, a string modality list and an object for models are all refused.
  const char* list_cases[] = {
      R"([])",
      R"({"total": "3"})",
      R"({"page": 1.5})",
      R"({"page_size": 18446744073709551615})",
      R"({"models": [{"id": 1}]})",
      R"({"models": [{"input_modalities": "Text"}]})",
      R"({"models": {}})",
  };
  for (const char* text : list_cases) {
    EXPECT_FALSE(ReadModelsListResponse(json::parse(text))) << text;
  }
}

TEST(ModelRecords, ReadingNamesTheFailingMember) {
  auto list = ReadModelsListResponse(json::parse(R"({"models": [{"id": 1}]})"));
  ASSERT_FALSE(list);
  // The message gives the JSON kind found, the member name, the record type and the kind wanted.
  EXPECT_EQ(list.error().text(),
            R"(json: cannot read number into member "id" of Model (want string))");
}

}  // namespace
}  // namespace lumora::models
