#pragma once

// Flag variables shared by several command groups.
namespace lumora::cmd {

// The process-wide persistent --dry-run switch declared on the root; handlers
// of `images generate`, `run` and `skills add` read it, the others ignore it.
bool& DryRun();

}  // namespace lumora::cmd
