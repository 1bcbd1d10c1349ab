/*
 * Implements exact decimal arithmetic on digit strings. A value is a sign, a string of digits with
 * no leading zeros, and a scale giving how many of those digits follow the point. Before adding or
 * comparing, both operands are widened to the larger scale by appending zeros, and then the
 * magnitude helpers work digit by digit from the right. Zero is always kept non-negative, which
 * lets Compare decide on sign alone when the signs differ.
 */
#include "money/decimal.hpp"

#include <algorithm>

namespace lumora::money {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Compares two digit strings without leading zeros.
int compareMagnitude(const std::string& a, const std::string& b) {
  // Works only because neither string has leading zeros: a longer string is larger, and at equal
  // length the character order matches the numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Example: "95" + "7": 5+7=12 gives 2 with carry 1, then 9+1=10 gives 0 with carry 1, and the loop
// runs once more for the carry, so the result reversed is "102".
std::string addMagnitude(const std::string& a, const std::string& b) {
  std::string out;
  out.reserve(std::max(a.size(), b.size()) + 1);
  int carry = 0;
  auto i = a.rbegin();
  auto j = b.rbegin();
  while (i != a.rend() || j != b.rend() || carry != 0) {
    int digit = carry;
    if (i != a.rend()) digit += *i++ - '0';
    if (j != b.rend()) digit += *j++ - '0';
    out.push_back(static_cast<char>('0' + digit % 10));
    carry = digit / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// a - b where a >= b.
std::string subtractMagnitude(const std::string& a, const std::string& b) {
  std::string out;
  out.reserve(a.size());
  int borrow = 0;
  auto j = b.rbegin();
  for (auto i = a.rbegin(); i != a.rend(); ++i) {
    int digit = (*i - '0') - borrow;
    if (j != b.rend()) digit -= *j++ - '0';
    borrow = digit < 0 ? 1 : 0;
    out.push_back(static_cast<char>('0' + digit + 10 * borrow));
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// Examples: "-" and ".5" fail because the whole part is empty, and "1." fails because the fraction
// is empty. "-0.00" parses to units "0" with scale 2 and is not negative.
std::optional<Decimal> Decimal::Parse(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return std::nullopt;
  // Leading zeros count toward the limit, because the digits are counted before they are stripped.
  if (whole.size() + fraction.size() > kMaxDigits) return std::nullopt;
  if (!std::all_of(whole.begin(), whole.end(), isDigit) ||
      !std::all_of(fraction.begin(), fraction.end(), isDigit)) {
    return std::nullopt;
  }
  Decimal value;
  std::string units(whole);
  units += fraction;
  const auto first = units.find_first_not_of('0');
  value.units_ = first == std::string::npos ? "0" : units.substr(first);
  // The scale keeps trailing fraction zeros, so "1.50" is held as units "150" with scale 2.
  value.scale_ = fraction.size();
  value.negative_ = negative && value.units_ != "0";
  return value;
}

std::string Decimal::Text() const {
  std::string digits = units_;
  // Pads with zeros so that a digit stands before the point: units "5" at scale 2 becomes "005"
  // and then "0.05".
  if (digits.size() <= scale_) digits.insert(0, scale_ - digits.size() + 1, '0');
  if (scale_ > 0) digits.insert(digits.size() - scale_, 1, '.');
  if (negative_) digits.insert(0, 1, '-');
  return digits;
}

void Decimal::rescale(std::size_t scale) {
  if (scale <= scale_) return;
  // Only widens. "15" at scale 1 widened to scale 3 becomes "1500", while zero stays "0" so that
  // it never gains leading zeros.
  if (units_ != "0") units_.append(scale - scale_, '0');
  scale_ = scale;
}

Decimal& Decimal::operator+=(const Decimal& other) {
  // The copy means rescaling never touches `other`, and a += a works too.
  Decimal right = other;
  const std::size_t scale = std::max(scale_, right.scale_);
  rescale(scale);
  right.rescale(scale);
  if (negative_ == right.negative_) {
    units_ = addMagnitude(units_, right.units_);
  } else if (compareMagnitude(units_, right.units_) >= 0) {
    units_ = subtractMagnitude(units_, right.units_);
  } else {
    units_ = subtractMagnitude(right.units_, units_);
    negative_ = right.negative_;
  }
  if (units_ == "0") negative_ = false;
  return *this;
}

Decimal Decimal::operator-() const {
  Decimal out = *this;
  // The negation of zero stays non-negative.
  out.negative_ = !negative_ && units_ != "0";
  return out;
}

int Decimal::Compare(const Decimal& other) const {
  if (negative_ != other.negative_) return negative_ ? -1 : 1;
  Decimal a = *this;
  Decimal b = other;
  const std::size_t scale = std::max(a.scale_, b.scale_);
  a.rescale(scale);
  b.rescale(scale);
  const int magnitude = compareMagnitude(a.units_, b.units_);
  // When both values are negative, the larger magnitude is the smaller value, so the order is
  // flipped.
  return negative_ ? -magnitude : magnitude;
}

bool Sum::Add(std::string_view text) {
  if (text.empty()) return true;
  auto value = Decimal::Parse(text);
  if (!value) {
    // Only the first rejected text is kept; later ones are just counted.
    if (skipped_++ == 0) first_skipped_ = std::string(text);
    return false;
  }
  Add(*value);
  return true;
}

void Sum::Add(const Sum& other) {
  total_ += other.total_;
  added_ += other.added_;
  // Takes the other sum's first rejected text only when this sum has none of its own, so the
  // earliest rejection wins.
  if (skipped_ == 0 && other.skipped_ > 0) first_skipped_ = other.first_skipped_;
  skipped_ += other.skipped_;
}

}  // namespace lumora::money
