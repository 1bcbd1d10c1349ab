#pragma once

#include <string>

// Mapping between the model IDs users see (display form) and the IDs the
// services use (backend form), from the built-in alias table.
namespace lumora::models {

// The backend form of a model ID in any form (trimmed; empty stays empty).
std::string ResolveModelID(const std::string& id);

// The display form of a model ID in any form (trimmed; empty stays empty).
std::string DisplayModelID(const std::string& id);

// The ID to show for a model the user asked for as `requested` and the
// service returned as `returned`.
std::string PreferredModelID(const std::string& requested, const std::string& returned);

// `text` with every occurrence of `old_id` replaced by `new_id`.
std::string RewriteModelIDText(const std::string& text, const std::string& old_id,
                               const std::string& new_id);

}  // namespace lumora::models
