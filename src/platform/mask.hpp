#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The credentials in use during a run, and the text that takes their place
// wherever the program prints something a server or a file may have echoed
// them into: errors, hints, warnings, the request trace and batch records.
namespace lumora::mask {

// What a credential reads as once masked.
inline constexpr std::string_view kMasked = "[masked]";

// Credentials shorter than this are not masked: replacing a few common
// characters wherever they occur would mangle ordinary text.
inline constexpr std::size_t kMinSecretBytes = 8;

class Secrets {
 public:
  // Registers a credential; an empty or short one (under kMinSecretBytes) and
  // one already known are ignored.
  void Add(std::string_view secret);

  bool Empty() const { return secrets_.empty(); }

  // Whether `text` is one of the credentials.
  bool Is(std::string_view text) const;

  // `text` with every occurrence of a credential replaced by kMasked; the
  // longest credential is looked for first, so that one holding another is
  // masked whole.
  std::string Apply(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first
};

}  // namespace lumora::mask
