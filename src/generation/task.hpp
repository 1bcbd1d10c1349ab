#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json.hpp"
#include "platform/result.hpp"

// The task record of the generation API, as every answer of the task API carries it.
namespace lumora::generation {

// The reason a task failed; the service sends it as a text or as an object.
struct TaskError {
  std::string message;
};

struct OutputContent {
  std::string type;
  std::string url;
  std::string duration;
  std::string id;
  std::int64_t img_id = 0;
};

struct OutputGroup {
  std::optional<std::vector<OutputContent>> content;  // absent is written as null
};

struct UsageInfo {
  std::string cost;
  std::int64_t quantity = 0;
  std::string unit_price;
  nlohmann::json extra_info = nlohmann::json::object();
};

struct TaskStatus {
  std::string id;
  std::string status;  // "completed" and "failed" are final
  std::string model;
  std::vector<OutputGroup> output;
  std::optional<TaskError> error;
  std::int64_t created_at = 0;
  double progress = 0;
  std::optional<UsageInfo> usage;

  // The non-empty output URLs, groups in order and items in order within each group.
  std::vector<std::string> URLs() const;
};

// Reads a task record leniently into `task`: a member of the wrong JSON type
// is skipped and reported at the end, while an unreadable `error` member stops
// the read there; either way the members read so far stay in `task`.
Status ReadTaskStatus(std::string_view body, TaskStatus& task);

// Writes the record with its members in declared order and empty optional ones left out.
void WriteTaskStatus(json::Writer& writer, const TaskStatus& task);

}  // namespace lumora::generation
