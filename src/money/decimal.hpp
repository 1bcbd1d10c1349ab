#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Money as the service writes it: decimal texts, added up exactly. A price
// never passes through a binary floating-point number, so 0.1 + 0.2 is 0.3
// and a thousand costs of 0.001 are 1.000.
namespace lumora::money {

// A plain decimal number: an optional minus, digits, and optionally a point
// followed by digits ("12", "0.35", "-1.50"). The value is units × 10^-scale.
class Decimal {
 public:
  Decimal() = default;

  // Reads a plain decimal; nothing for any other text (exponents, a plus
  // sign, spaces, a lone point, "NaN", an empty text, more than kMaxDigits).
  static std::optional<Decimal> Parse(std::string_view text);

  // The value with as many decimal places as the widest operand had:
  // "0.30" + "0.05" is "0.35", "0.1" + "0.2" is "0.3".
  std::string Text() const;

  bool IsZero() const { return units_ == "0"; }
  bool Negative() const { return negative_; }

  Decimal& operator+=(const Decimal& other);
  friend Decimal operator+(Decimal a, const Decimal& b) { return a += b; }
  Decimal operator-() const;

  // -1, 0 or 1 as this value is below, equal to or above `other`.
  int Compare(const Decimal& other) const;
  friend bool operator<(const Decimal& a, const Decimal& b) { return a.Compare(b) < 0; }
  friend bool operator<=(const Decimal& a, const Decimal& b) { return a.Compare(b) <= 0; }
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Compare(b) == 0; }

  // The most digits a text may have, so that a hostile answer cannot make
  // the sums slow.
  static constexpr std::size_t kMaxDigits = 200;

 private:
  void rescale(std::size_t scale);

  bool negative_ = false;
  std::string units_ = "0";  // digits, no leading zeros (except "0" itself)
  std::size_t scale_ = 0;
};

// A running total of cost texts. Texts that are not plain decimals are not
// added: they are counted, and the first is kept for a warning.
class Sum {
 public:
  // Adds a cost; false (and nothing added) when it is not a plain decimal.
  // An empty text is no cost at all: neither added nor counted.
  bool Add(std::string_view text);
  void Add(const Decimal& value) {
    total_ += value;
    ++added_;
  }
  void Add(const Sum& other);

  const Decimal& Total() const { return total_; }
  std::string Text() const { return total_.Text(); }
  // How many costs were added, and how many were left out.
  std::size_t Added() const { return added_; }
  std::size_t Skipped() const { return skipped_; }
  const std::string& FirstSkipped() const { return first_skipped_; }

 private:
  Decimal total_;
  std::size_t added_ = 0;
  std::size_t skipped_ = 0;
  std::string first_skipped_;
};

}  // namespace lumora::money
