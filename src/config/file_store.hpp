#pragma once

#include <iosfwd>
#include <string>

#include "platform/result.hpp"
#include "platform/stream.hpp"

// The credential file ~/.config/lumora/config.yml.
namespace lumora::config {

struct Tokens {
  std::string auth_token;
  std::string refresh_token;
  std::string api_key;

  bool operator==(const Tokens&) const = default;
};

// Each function acts on the credential file below `home` (the HOME variable),
// and fails (or reads nothing) when `home` is empty.

// The file's credentials; any failure (no home, no file, bad YAML, no
// regular file) reads as three empty values, except a file larger than 1 MiB,
// which is not read and fails with kind kTooLarge.
Result<Tokens> FileLoadTokens(const std::string& home);

// Writes the three values (empty ones left out), replacing the file
// atomically with mode 0600 in a directory created with mode 0700. A file that
// exists but cannot be read or parsed, or that holds more than one YAML
// document, is first moved aside to config.yml.bak-<UTC time> (mode 0600),
// with a line on `warnings`; when even that fails, the save fails and the
// file stays as it is.
Status FileSaveTokens(const std::string& home, const Tokens& tokens, stream::Out warnings);

// Rewrites the file as the empty mapping "{}", first moving aside a file that
// holds more as FileSaveTokens does; fails when it cannot be written.
Status FileWriteEmpty(const std::string& home, stream::Out warnings);

// Deletes the file; a missing file counts as success.
Status FileClearTokens(const std::string& home);

}  // namespace lumora::config
