/*
 * Keeps credentials in a vector ordered longest first and masks text by replacing each one in that
 * order.
 */
#include "platform/mask.hpp"

#include <algorithm>

namespace lumora::mask {

void Secrets::Add(std::string_view secret) {
  if (secret.size() < kMinSecretBytes || Is(secret)) return;
  // Inserting before the first shorter entry keeps the order; an equal-length newcomer goes after
  // the existing ones.
  const auto at = std::find_if(secrets_.begin(), secrets_.end(), [&](const std::string& known) {
    return known.size() < secret.size();
  });
  secrets_.emplace(at, secret);
}

bool Secrets::Is(std::string_view text) const {
  return std::find(secrets_.begin(), secrets_.end(), text) != secrets_.end();
}

std::string Secrets::Apply(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    // The search resumes just past the inserted marker, so the marker text is never searched
    // again.
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kMasked.size())) {
      out.replace(at, secret.size(), kMasked);
    }
  }
  return out;
}

}  // namespace lumora::mask
