#pragma once

#include <string>
#include <string_view>

// The table from file-name extension to MIME type: the system's mime.types
// file plus a built-in minimum for the common picture formats.
namespace lumora::mime {

// The MIME type for an extension with its leading dot (".png"), looked up as
// given and then lower-cased; empty when the table has no entry.
std::string TypeByExtension(std::string_view extension);

}  // namespace lumora::mime
