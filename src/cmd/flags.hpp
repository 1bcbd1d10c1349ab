#pragma once

// Flag variables shared by several command groups.
namespace lumora::cmd {

// The process-wide persistent --dry-run switch declared on the root. Commands
// that change something print what they would do instead; the others have
// nothing to skip.
bool& DryRun();

}  // namespace lumora::cmd
