#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

// Model IDs and skill slugs remembered for shell completion, in
// $XDG_CACHE_HOME/lumora (default ~/.cache/lumora), one file per list. Each
// function takes that directory (CacheDir); an empty one means no cache.
namespace lumora::completion {

// The model names list holds described lines, "ID<TAB>name", for the shells
// that show descriptions; the others hold plain names.
enum class List { kModelIDs, kSkillSlugs, kModelNames };

// The cache directory from the XDG_CACHE_HOME and HOME variables; empty when
// neither `xdg_cache_home` (absolute) nor `home` is set.
std::string CacheDir(const std::string& xdg_cache_home, const std::string& home);

// Adds names to a list (an unfiltered or filtered page of a listing adds
// what it shows) and marks the list fresh. Names that are too long or hold
// white space, control characters (C0 or C1) or bytes that are not UTF-8 are
// dropped.
Status Remember(const std::string& dir, List list, const std::vector<std::string>& names);

// Replaces a list with a complete fresh answer.
Status Replace(const std::string& dir, List list, const std::vector<std::string>& names);

// The names of a list in sorted order; empty when there is no cache.
std::vector<std::string> Cached(const std::string& dir, List list);

// The acceptable names of a cache file's text, one per line, sorted and
// without duplicates; at most the list's limit of names.
std::vector<std::string> ParseNames(std::string_view text);

// Whether the list is missing or older than `max_age`.
bool Stale(const std::string& dir, List list, std::chrono::seconds max_age);

// The names to offer. When the list is stale, `refresh` runs in a child
// process that gets at most `budget` before it is stopped; the cache is then
// read as it stands (possibly refreshed, possibly empty).
std::vector<std::string> Offer(const std::string& dir, List list,
                               const std::function<void()>& refresh,
                               std::chrono::milliseconds budget = std::chrono::seconds(1));

// The completion lines of one model's parameters, cached per model ID as the
// user types it: "name<TAB>description" for each parameter and
// "name=value" for each allowed value. `model_id` must be a plain name.
Status ReplaceModelParams(const std::string& dir, const std::string& model_id,
                          const std::vector<std::string>& lines);

// The cached lines of the model's parameters; when they are missing or a day
// old, `refresh` runs first as in Offer(), within `budget`.
std::vector<std::string> OfferModelParams(
    const std::string& dir, const std::string& model_id, const std::function<void()>& refresh,
    std::chrono::milliseconds budget = std::chrono::seconds(1));

}  // namespace lumora::completion
