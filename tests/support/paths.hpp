#pragma once

#include <string>

namespace lumora::testing {

// The program under test and the source and build trees.
inline std::string LumoraBinary() { return LUMORA_BINARY; }
inline std::string SourceDir() { return LUMORA_SOURCE_DIR; }
inline std::string BuildDir() { return LUMORA_BUILD_DIR; }

}  // namespace lumora::testing
