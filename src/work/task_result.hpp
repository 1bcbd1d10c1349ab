#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "generation/client.hpp"
#include "generation/task.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

// What every front end does once a wait for a task has ended: saving the
// outputs.
namespace lumora::work {

// Downloads every output URL of the task into `dir` as `<task id>-<n>.<ext>`
// through `session`, with the "Saved: PATH" lines on `err`. Every URL is
// tried; the failures are returned together, one per line. The paths saved
// go to `saved_paths` when it is given, in the order of the URLs.
Status SaveTaskOutputs(http::Session& session, const std::string& dir,
                       const generation::TaskStatus& task, std::ostream& err,
                       std::vector<std::string>* saved_paths = nullptr);

}  // namespace lumora::work
