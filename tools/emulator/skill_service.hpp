#pragma once

#include "emulator/http_util.hpp"

namespace lumora::emulator {

// The skill catalogue: search with categories and paging cursors, a skill's
// detail, and its ZIP archive per version.
void RegisterSkillService(Router& router);

}  // namespace lumora::emulator
