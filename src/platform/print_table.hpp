#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora::format {

// An inclusive range of code points.
struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

// The printable code points in ascending, non-overlapping ranges; generated at
// build time from the Unicode Character Database (tools/unicode).
extern const CodePointRange kPrintableRanges[];
extern const std::size_t kPrintableRangeCount;

}  // namespace lumora::format
