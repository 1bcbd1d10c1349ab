#include "generation/progress.hpp"

#include <cmath>
#include <cstdint>

namespace lumora::generation {

void ProgressPrinter::operator()(double fraction) {
  const double percent = std::trunc(fraction * 100);
  if (percent - last_printed_ >= 5 || (last_printed_ < 0 && percent == 0)) {
    // Clamped so that an absurd fraction from the service cannot overflow the
    // conversion (NaN too, as fmin would; written out so that no run loads libm).
    const double shown = percent < 1e18 ? percent : 1e18;
    err_ << "Progress: " << static_cast<std::int64_t>(shown) << "%\n";
    err_.flush();
    last_printed_ = percent;
  }
}

}  // namespace lumora::generation
