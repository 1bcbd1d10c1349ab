/*
 * Converts `--param key=value` texts into typed parameters by walking the model's declared
 * parameter tree. ParseParams first splits the texts into a sorted flat map. ValidateAndCoerce
 * then visits each declared parameter in order: array-capable ones are parsed as JSON, object
 * parameters gather their dotted keys and recurse into their children, and the rest go to
 * CoerceValue, which checks enums and converts to an integer, a number, a boolean or
 * length-checked text. The first problem stops the walk and comes back as an InvalidParam or
 * MissingParam error. WriteParams then writes the resulting tree in map order.
 */
#include "generation/params.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/format.hpp"
#include "platform/json_any.hpp"
#include "platform/json_parse.hpp"
#include "platform/json_read.hpp"
#include "platform/parse.hpp"

namespace lumora::generation {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return format::HexValue(c) >= 0; }

// Sizes are compared first, so texts of different length never pay for the two lower-cased copies.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && format::Lower(a) == format::Lower(b);
}

// Scans a run of digits in which single underscores may separate two digits,
// appending the digits to `out`; returns the number of digits.
std::size_t scanDigits(std::string_view text, std::size_t& pos, bool hex, std::string& out,
                       bool& bad) {
  // `count` covers this run only, so an underscore before the run's first digit sets `bad`, as in
  // the fraction of "1._5".
  std::size_t count = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (hex ? isHexDigit(c) : isDigit(c)) {
      out += c;
      ++count;
      ++pos;
    } else if (c == '_') {
      const bool next_is_digit =
          pos + 1 < text.size() && (hex ? isHexDigit(text[pos + 1]) : isDigit(text[pos + 1]));
      // An underscore must sit between two digits: "1_000" gives "1000", while "_1", "1__0" and
      // "1_" set `bad`. Scanning still moves past it, so the caller sees where the run ends.
      if (count == 0 || !next_is_digit) bad = true;
      ++pos;
    } else {
      break;
    }
  }
  return count;
}

// The literal with its underscores removed, or nothing when it is no
// floating-point literal.
std::optional<std::string> cleanFloatLiteral(std::string_view text) {
  // The rebuilt literal keeps sign, prefix, point and exponent but drops every underscore, so
  // strtod never sees one.
  std::string out;
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) out += text[pos++];
  bool bad = false;
  // `| 0x20` folds an ASCII letter to lower case, so both "0x" and "0X" start a hex literal, whose
  // digits then take the hex test.
  const bool hex = text.size() >= pos + 2 && text[pos] == '0' && (text[pos + 1] | 0x20) == 'x';
  if (hex) {
    out += "0x";
    pos += 2;
  }
  std::size_t digits = scanDigits(text, pos, hex, out, bad);
  if (pos < text.size() && text[pos] == '.') {
    out += '.';
    ++pos;
    digits += scanDigits(text, pos, hex, out, bad);
  }
  // Digits on both sides of the point count together: "5." and ".5" pass, while a lone "." or an
  // empty text does not.
  if (digits == 0) return std::nullopt;
  // A decimal literal takes an optional "e" exponent and a hex literal a required "p" one, with
  // decimal digits in both cases. So "0x1p3" is kept and reads as 8, while "0x10" is refused.
  const char exponent = hex ? 'p' : 'e';
  if (pos < text.size() && (text[pos] | 0x20) == exponent) {
    out += exponent;
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) out += text[pos++];
    if (scanDigits(text, pos, false, out, bad) == 0) return std::nullopt;
  } else if (hex) {
    return std::nullopt;
  }
  // A misplaced underscore or any trailing character refuses the whole text, for example "1.5x".
  if (bad || pos != text.size()) return std::nullopt;
  return out;
}

std::optional<double> parseNumber(std::string_view text) {
  std::string_view rest = text;
  double sign = 1;
  if (rest.starts_with('+') || rest.starts_with('-')) {
    if (rest.front() == '-') sign = -1;
    rest.remove_prefix(1);
  }
  if (equalsIgnoreCase(rest, "inf") || equalsIgnoreCase(rest, "infinity")) {
    return sign * HUGE_VAL;
  }
  if (equalsIgnoreCase(rest, "nan")) return std::nan("");

  // The sign was stripped only for the word checks above; the cleaner receives the full text, sign
  // included. "-inf" gives negative infinity, and "1e400" is refused below as infinite.
  const auto literal = cleanFloatLiteral(text);
  if (!literal) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(literal->c_str(), &end);
  // strtod must consume the cleaned text to its end, otherwise the value is refused.
  if (end != literal->c_str() + literal->size()) return std::nullopt;
  // Underflow reads as zero or a subnormal; only overflow leaves the double range.
  if (std::isinf(value)) return std::nullopt;
  return value;
}

// Options arrive lower-cased from ParamTypeOptions. "array", "array[...]" and the
// backslash-escaped "array\[..." all count as arrays.
bool isArrayLike(std::string_view option) {
  return option == "array" || option.starts_with("array[") || option.starts_with("array\\[");
}

std::string joinEnum(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i];
  }
  return out;
}

// The deepest nesting of arrays and objects in JSON text, strings skipped.
std::size_t textNestingDepth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  // Brackets are counted in one pass without parsing, so the cost stays linear even on text the
  // parser would refuse. Inside a string, a backslash skips the next character, so an escaped
  // quote does not end the string. Closers at depth zero are ignored. Example: `[[1],{"a":"]"}]`
  // gives 2.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The raw value is appended to this reason exactly as typed.
const char kArrayReason[] =
    "expected a JSON array (e.g. '[\"url1\",\"url2\"]' or '[{\"key\":\"value\"}]'), got: ";

}  // namespace

// The reason goes into both the message and the facts' detail, so a caller can word the error from
// the facts alone.
Error InvalidParam(const std::string& model_id, const std::string& param,
                   const std::string& reason) {
  return Error("invalid value for parameter " + format::Quote(param) + ": " + reason)
      .SetKind(ErrorKind::kInvalidValue)
      .About({.subject = Facts::Subject::kParameter,
              .model_id = model_id,
              .parameter = param,
              .detail = reason});
}

Error MissingParam(const std::string& model_id, const std::string& param) {
  return Error("missing required parameter: " + format::Quote(param))
      .SetKind(ErrorKind::kMissingValue)
      .About({.subject = Facts::Subject::kParameter, .model_id = model_id, .parameter = param});
}

Result<FlatParams> ParseParams(const std::vector<std::string>& texts) {
  FlatParams flat;
  for (const auto& text : texts) {
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c"; an empty value such as
    // "a=" is kept.
    const auto eq = text.find('=');
    // An empty name would reach the model as a parameter nobody can have meant.
    if (eq == std::string::npos || eq == 0) {
      return Fail("invalid --param " + format::Quote(text) + ": expected key=value format");
    }
    // A repeated key replaces the earlier value, so the last one typed wins.
    flat.insert_or_assign(text.substr(0, eq), text.substr(eq + 1));
  }
  return flat;
}

std::vector<std::string> ParamTypeOptions(const std::string& type) {
  std::vector<std::string> options;
  const std::string lower = format::Lower(type);
  std::size_t start = 0;
  // Looping while start <= size lets the piece after the last separator be read; each pass moves
  // start past its cut. "String | Array[string]" yields "string" and "array[string]". Empty
  // pieces, as in "a||b" or an empty type, are dropped.
  while (start <= lower.size()) {
    const auto cut = lower.find_first_of("/|", start);
    const auto end = cut == std::string::npos ? lower.size() : cut;
    const auto piece = format::TrimSpace(std::string_view(lower).substr(start, end - start));
    if (!piece.empty()) options.emplace_back(piece);
    start = end + 1;
  }
  return options;
}

bool ParamTypeAllowsArray(const std::string& type) {
  for (const auto& option : ParamTypeOptions(type)) {
    if (isArrayLike(option)) return true;
  }
  return false;
}

// Options are counted as written, so "array/array" has two options and is not array-only.
bool ParamTypeIsArrayOnly(const std::string& type) {
  const auto options = ParamTypeOptions(type);
  return options.size() == 1 && isArrayLike(options.front());
}

Result<ParamValue> CoerceValue(const std::string& model_id, const std::string& raw,
                               const models::ModelParam& param) {
  const auto invalid = [&](const std::string& reason) {
    return Fail(InvalidParam(model_id, param.name, reason));
  };
  // Absent constraints are read as an empty set, which skips every check below.
  const models::ParamConstraints none;
  const auto& limits = param.constraints ? *param.constraints : none;

  // The enum is checked on the raw text before any conversion. For an integer parameter allowing
  // "1", the text "01" is therefore refused. An empty list allows anything.
  if (limits.enum_values && !limits.enum_values->empty()) {
    bool allowed = false;
    for (const auto& value : *limits.enum_values) allowed = allowed || value == raw;
    if (!allowed) {
      return invalid(format::Quote(raw) +
                     " is not allowed. Allowed values: " + joinEnum(*limits.enum_values));
    }
  }

  const std::string& type = param.type;
  if (type == "int" || type == "integer") {
    const auto value = parse::Int64(raw, /*base=*/10);
    if (!value) return invalid(format::Quote(raw) + " is not a valid integer");
    // Bounds are stored as doubles, so the parsed integer is compared after conversion.
    const auto as_double = static_cast<double>(*value);
    if (limits.min && *limits.min > as_double) {
      return invalid(std::to_string(*value) + " is below minimum " + format::G(*limits.min));
    }
    if (limits.max && as_double > *limits.max) {
      return invalid(std::to_string(*value) + " exceeds maximum " + format::G(*limits.max));
    }
    return ParamValue{*value};
  }
  if (type == "float" || type == "number") {
    const auto value = parseNumber(raw);
    if (!value) return invalid(format::Quote(raw) + " is not a valid number");
    // NaN is false in both comparisons, so it passes the bounds here; WriteParams later refuses
    // it, as its header states.
    if (limits.min && *limits.min > *value) {
      return invalid(format::G(*value) + " is below minimum " + format::G(*limits.min));
    }
    if (limits.max && *value > *limits.max) {
      return invalid(format::G(*value) + " exceeds maximum " + format::G(*limits.max));
    }
    return ParamValue{*value};
  }
  if (type == "bool" || type == "boolean") {
    const auto value = parse::Bool(raw);
    if (!value) return invalid(format::Quote(raw) + " is not a valid boolean (use true/false)");
    return ParamValue{*value};
  }

  // Every other declared type lands here as text, including "string", unknown names and
  // alternatives such as "string|array". The length counts runes through RuneCount, not bytes.
  const auto length = static_cast<std::int64_t>(format::RuneCount(raw));
  if (limits.min_length && length < *limits.min_length) {
    return invalid("value too short (min " + std::to_string(*limits.min_length) + " chars)");
  }
  if (limits.max_length && length > *limits.max_length) {
    return invalid("value too long (max " + std::to_string(*limits.max_length) + " chars)");
  }
  return ParamValue{raw};
}

Result<Params> ValidateAndCoerce(const std::string& model_id, const FlatParams& flat,
                                 const std::vector<models::ModelParam>& params) {
  Params result;
  // Only declared parameters are visited, in declared order. Flat keys that match none are
  // ignored, and the first failure returns at once.
  for (const auto& param : params) {
    const auto missing = [&] { return Fail(MissingParam(model_id, param.name)); };
    const auto found = flat.find(param.name);

    if (ParamTypeAllowsArray(param.type)) {
      if (found == flat.end()) {
        if (param.required) return missing();
        continue;
      }
      const std::string& raw = found->second;
      // A type that also allows non-array values takes JSON only when the trimmed text starts with
      // "["; otherwise it falls through to CoerceValue below as a scalar.
      if (ParamTypeIsArrayOnly(param.type) || format::TrimSpace(raw).starts_with('[')) {
        // A number beyond the double range fails the parse, as it could not be sent.
        // Checked on the text, so that the error does not echo a huge value.
        if (textNestingDepth(raw) > json::kMaxKeptDepth) {
          return Fail(InvalidParam(
              model_id, param.name,
              "JSON nested deeper than " + std::to_string(json::kMaxKeptDepth) + " levels"));
        }
        auto parsed = json::ParseAnswer(raw);
        // Only an array or the literal null is accepted; "null" is stored as JSON null.
        if (!parsed || !(parsed->is_array() || parsed->is_null())) {
          return Fail(InvalidParam(model_id, param.name, kArrayReason + raw));
        }
        result.insert_or_assign(param.name, ParamValue{json::NumbersAsDoubles(*parsed)});
        continue;
      }
    } else if (param.type == "object" && !param.children.empty()) {
      FlatParams sub;
      const std::string prefix = param.name + ".";
      // Members of an object parameter are typed as dotted keys: with prefix "size.", the keys
      // "size.w" and "size.h" become "w" and "h". The map is sorted, so every key with the prefix
      // follows lower_bound contiguously, and the loop stops at the first key without it.
      for (auto it = flat.lower_bound(prefix); it != flat.end() && it->first.starts_with(prefix);
           ++it) {
        sub.emplace(it->first.substr(prefix.size()), it->second);
      }
      // A bare "size" key without a dot is not collected, so only dotted keys make the object
      // present.
      if (sub.empty()) {
        if (param.required) return missing();
        continue;
      }
      // The recursion reports errors under the child's own name, for example "w" rather than
      // "size.w"; each deeper level peels off one prefix.
      auto children = ValidateAndCoerce(model_id, sub, param.children);
      if (!children) return Fail(std::move(children).error());
      result.insert_or_assign(param.name, ParamValue{std::move(*children)});
      continue;
    }

    if (found == flat.end()) {
      if (param.required) return missing();
      continue;
    }
    auto value = CoerceValue(model_id, found->second, param);
    if (!value) return Fail(std::move(value).error());
    result.insert_or_assign(param.name, std::move(*value));
  }
  return result;
}

// Object parameters recurse into a nested object; keys come out in map order.
void WriteParams(json::Writer& writer, const Params& params) {
  writer.BeginObject();
  for (const auto& [name, param] : params) {
    writer.Key(name);
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            writer.String(value);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            writer.Int(value);
          } else if constexpr (std::is_same_v<T, double>) {
            writer.Double(value);
          } else if constexpr (std::is_same_v<T, bool>) {
            writer.Bool(value);
          } else if constexpr (std::is_same_v<T, nlohmann::json>) {
            json::WriteAny(writer, value);
          } else {
            // The remaining alternative is a nested Params, written as an inner object.
            WriteParams(writer, value);
          }
        },
        param.value);
  }
  writer.EndObject();
}

}  // namespace lumora::generation
