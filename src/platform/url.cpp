#include "platform/url.hpp"

#include <algorithm>

#include "platform/format.hpp"

namespace lumora::url {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

const char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::string PathEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string PathSegment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return PathEscape(text);
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryComponentEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values values;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  return values;
}

std::string Encode(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {  // std::map keeps keys sorted
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

std::optional<URL> Parse(std::string_view text) {
  if (hasControl(text)) return std::nullopt;
  URL u;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  // Scheme: a letter followed by letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = format::Lower(text.substr(0, i));
      text = text.substr(i + 1);
    }
    break;
  }
  if (const auto q = text.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(text.substr(q + 1));
    u.force_query = u.raw_query.empty();
    text = text.substr(0, q);
  }
  if (text.starts_with("//")) {
    text = text.substr(2);
    const auto slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (authority.starts_with('[') && authority.find(']') == std::string_view::npos) {
      return std::nullopt;
    }
    if (!validEscapes(authority)) return std::nullopt;
    u.host = std::string(authority);
    u.has_authority = true;
  }
  if (!validEscapes(text)) return std::nullopt;
  u.path = std::string(text);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ':';
  if (has_authority || !host.empty()) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + '@';
    out += host;
    if (!path.empty() && path.front() != '/') out += '/';
  }
  out += path;
  if (!raw_query.empty() || force_query) out += '?' + raw_query;
  if (!fragment.empty()) out += '#' + fragment;
  return out;
}

}  // namespace lumora::url
