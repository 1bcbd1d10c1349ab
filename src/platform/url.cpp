#include "platform/url.hpp"

#include <algorithm>

#include "platform/format.hpp"

namespace lumora::url {
namespace {

// The parts of a URL differ in which characters they keep unescaped.
enum class Part { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Whether `c` is one of the characters of `set` (never true for NUL).
bool oneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  // A host keeps the sub-delimiters, ":" and "[]" for the port and IPv6
  // literals, and "<>\"", which it could never escape (only non-ASCII bytes
  // may be escaped in a host).
  if ((part == Part::kHost || part == Part::kZone) && oneOf(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (oneOf(c, "-_.~")) return false;
  if (oneOf(c, "$&+,/:;=?@")) {
    switch (part) {
      case Part::kPath:
        return c == '?';
      case Part::kPathSegment:
        return oneOf(c, "/;,?");
      case Part::kUserPassword:
        return oneOf(c, "@/?:");
      case Part::kQueryComponent:
        return true;
      case Part::kFragment:
        return false;
      default:
        break;
    }
  }
  if (part == Part::kFragment && oneOf(c, "!()*")) return false;
  return true;
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  format::AppendHex(out, c, 2, /*upper=*/true);
}

std::string escape(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == ' ' && part == Part::kQueryComponent) {
      out += '+';
    } else if (shouldEscape(c, part)) {
      appendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Decodes percent escapes (and "+" in a query component); empty when an
// escape is malformed or, in the host, stands for an ASCII byte other than
// "%" itself, or when the host holds an ASCII byte it cannot hold.
std::optional<std::string> unescape(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size());
  const bool host_like = part == Part::kHost || part == Part::kZone;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || format::HexValue(text[i + 1]) < 0 || format::HexValue(text[i + 2]) < 0) {
        return std::nullopt;
      }
      const auto value =
          static_cast<unsigned char>(format::HexValue(text[i + 1]) * 16 + format::HexValue(text[i + 2]));
      const bool percent = text.substr(i, 3) == "%25";
      if (part == Part::kHost && value < 0x80 && !percent) return std::nullopt;
      if (part == Part::kZone && !percent && value != ' ' && shouldEscape(value, Part::kHost)) {
        return std::nullopt;
      }
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    if (host_like && c < 0x80 && shouldEscape(c, part)) return std::nullopt;
    out += (c == '+' && part == Part::kQueryComponent) ? ' ' : static_cast<char>(c);
    ++i;
  }
  return out;
}

// Whether `text` is already a fine escaped form: it may keep sub-delimiters,
// brackets and escapes that the writer would not produce itself.
bool validEncoded(std::string_view text, Part part) {
  return std::all_of(text.begin(), text.end(), [part](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return oneOf(byte, "!$&'()*+,;=:@[]%") || !shouldEscape(byte, part);
  });
}

// The escaped form written for a path or fragment that stood as `raw` in the
// text: `raw` itself when it is a fine escaped form, else `raw` decoded and
// escaped again. Empty when `raw` has a malformed escape.
std::optional<std::string> rewrittenEscaped(std::string_view raw, Part part) {
  auto decoded = unescape(raw, part);
  if (!decoded) return std::nullopt;
  if (validEncoded(raw, part)) return std::string(raw);
  return escape(*decoded, part);
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    // "%25" starts an IPv6 zone, in which more may be escaped than in a host.
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto address = unescape(host.substr(0, zone), Part::kHost);
      auto zone_id = unescape(host.substr(zone, close - zone), Part::kZone);
      auto rest = unescape(host.substr(close), Part::kHost);
      if (!address || !zone_id || !rest) return std::nullopt;
      return *address + *zone_id + *rest;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Part::kHost);
}

bool validUserinfo(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) return true;
    return std::string_view("-._:~!$&'()*+,;=%@").find(ch) != std::string_view::npos;
  });
}

bool parseAuthority(std::string_view authority, URL& u) {
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  u.host = std::move(*host);
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return false;
  const auto colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Part::kUserPassword);
  if (!name) return false;
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Part::kUserPassword);
    if (!password) return false;
    u.password = std::move(*password);
  }
  u.username = std::move(*name);
  u.has_user = true;
  return true;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The text's first path segment has a colon, which would read as a scheme.
bool colonInFirstSegment(std::string_view path) {
  return path.substr(0, path.find('/')).find(':') != std::string_view::npos;
}

}  // namespace

std::string PathEscape(std::string_view text) { return escape(text, Part::kPathSegment); }

std::string PathSegment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return PathEscape(text);
}

std::string QueryEscape(std::string_view text) { return escape(text, Part::kQueryComponent); }

std::string QueryComponentEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (shouldEscape(c, Part::kQueryComponent)) {
      appendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  return unescape(text, Part::kQueryComponent);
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
  std::string_view fragment;
  bool has_fragment = false;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    fragment = text.substr(hash + 1);
    has_fragment = true;
    text = text.substr(0, hash);
  }
  // Control characters are refused before the fragment only; in it they are escaped.
  if (hasControl(text)) return std::nullopt;
  URL u;
  if (has_fragment && !fragment.empty()) {
    auto escaped = rewrittenEscaped(fragment, Part::kFragment);
    if (!escaped) return std::nullopt;
    u.fragment = std::move(*escaped);
  }
  if (text == "*") {
    u.path = "*";
    return u;
  }
  // Scheme: a letter followed by letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = format::Lower(text.substr(0, i));
      text = text.substr(i + 1);
    }
    break;
  }
  if (text.ends_with('?') && std::count(text.begin(), text.end(), '?') == 1) {
    u.force_query = true;
    text.remove_suffix(1);
  } else if (const auto q = text.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(text.substr(q + 1));
    text = text.substr(0, q);
  }
  if (!text.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(text);
      return u;
    }
    if (colonInFirstSegment(text)) return std::nullopt;
  }
  if ((!u.scheme.empty() || !text.starts_with("///")) && text.starts_with("//")) {
    text.remove_prefix(2);
    const auto slash = text.find('/');
    const std::string_view authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
    if (!parseAuthority(authority, u)) return std::nullopt;
  } else if (!u.scheme.empty() && text.starts_with('/')) {
    u.omit_host = true;
  }
  if (text == "*") {
    u.path = "*";
    return u;
  }
  auto path = rewrittenEscaped(text, Part::kPath);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ':';
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!(omit_host && host.empty() && !has_user)) {
        if (!host.empty() || !path.empty() || has_user) out += "//";
        if (has_user) {
          out += escape(username, Part::kUserPassword);
          if (password) out += ':' + escape(*password, Part::kUserPassword);
          out += '@';
        }
        out += escape(host, Part::kHost);
      }
    }
    if (!path.empty() && path.front() != '/' && !host.empty()) out += '/';
    // A relative path whose first segment has a colon would read as a scheme.
    if (out.empty() && colonInFirstSegment(path)) out += "./";
    out += path;
  }
  if (!raw_query.empty() || force_query) out += '?' + raw_query;
  if (!fragment.empty()) out += '#' + fragment;
  return out;
}

}  // namespace lumora::url
