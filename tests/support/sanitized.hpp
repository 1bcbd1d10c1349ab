#pragma once

// Whether this build is instrumented with AddressSanitizer (scripts/sanitize).
// Two kinds of check adapt to it:
// - its shadow memory and quarantine make a child's peak memory say nothing
//   about the program, so memory bounds are checked only without it;
// - its runtime must come first among a process's libraries, which a
//   preloaded shim displaces, so children given a shim are told not to
//   verify that order.
namespace lumora::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr bool kPeakMemoryIsMeaningful = !kSanitized;

}  // namespace lumora::testing
