#include "internal/util/url.h"

#include <algorithm>

#include "internal/rt/quote.h"

namespace brelmoth::util {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// The first bad "%" escape of `text`, quoted as it stands, for the error text.
rt::Error checkEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
      std::string_view bad = text.substr(i, 3);
      return rt::Errorf("invalid URL escape {}", rt::Quote(bad));
    }
    i += 2;
  }
  return {};
}

// Bytes a host may hold besides letters, digits and escapes (sub-delimiters and the few more
// that common URL parsers accept).
bool isHostByte(char c) {
  if (isUnreserved(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("!$&'()*+,;=[]<>\"%").find(c) != std::string_view::npos;
}

rt::Error checkPort(std::string_view colon_port) {
  if (colon_port.empty()) return {};
  if (colon_port[0] != ':' ||
      !std::all_of(colon_port.begin() + 1, colon_port.end(), [](char c) { return isDigit(c); })) {
    return rt::Errorf("invalid port {} after host", rt::Quote(colon_port));
  }
  return {};
}

rt::Error parseHost(std::string_view text, Url& url) {
  std::string_view colon_port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.rfind(']');
    if (close == std::string_view::npos) return rt::Error("missing ']' in host");
    std::string_view literal = text.substr(1, close - 1);
    if (literal.empty() ||
        literal.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string_view::npos) {
      return rt::Error("invalid IPv6 host");
    }
    colon_port = text.substr(close + 1);
    if (rt::Error err = checkPort(colon_port)) return err;
    url.host = std::string(literal);
  } else {
    size_t colon = text.rfind(':');
    std::string_view name = text;
    if (colon != std::string_view::npos) {
      colon_port = text.substr(colon);
      name = text.substr(0, colon);
      if (rt::Error err = checkPort(colon_port)) return err;
    }
    for (char c : name) {
      if (!isHostByte(c)) {
        return rt::Errorf("invalid character {} in host name", rt::Quote(std::string(1, c)));
      }
    }
    if (rt::Error err = checkEscapes(name)) return err;
    url.host = std::string(name);
  }
  if (!colon_port.empty()) {
    url.has_port = true;
    url.port = std::string(colon_port.substr(1));
  }
  return {};
}

rt::Error parseAuthority(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    for (char c : user) {
      if (!isUnreserved(c) && std::string_view("!$&'()*+,;=:%").find(c) == std::string_view::npos &&
          static_cast<unsigned char>(c) < 0x80) {
        return rt::Error("net/url: invalid userinfo");
      }
    }
    if (rt::Error err = checkEscapes(user)) return err;
    url.has_user = true;
    url.user = std::string(user);
    authority = authority.substr(at + 1);
  }
  return parseHost(authority, url);
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(const Url& base, std::string_view ref_path) {
  if ((base.has_authority || !base.host.empty()) && base.path.empty()) {
    return "/" + std::string(ref_path);
  }
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(ref_path);
  return base.path.substr(0, slash + 1) + std::string(ref_path);
}

std::string escape(std::string_view text, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ' && query) {
      out.push_back('+');
    } else if (!query && std::string_view("$&+:=@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

rt::Result<std::string> unescape(std::string_view text, bool query) {
  if (rt::Error err = checkEscapes(text)) return rt::Fail(err);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (text[i] == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string Url::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (has_port || !port.empty()) out += ":" + port;
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority || !host.empty() || has_user) {
      out += "//";
      if (has_user) out += user + "@";
      out += HostPort();
      if (!path.empty() && path[0] != '/') out += "/";
    }
    out += path;
  }
  if (has_query) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

rt::Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return rt::Fail(rt::Error("invalid control character in URL"));
    }
  }
  Url url;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (rt::Error err = checkEscapes(url.fragment)) return rt::Fail(err);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return rt::Fail(rt::Error("missing protocol scheme"));
      url.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
    if (rt::Error err = checkEscapes(url.raw_query)) return rt::Fail(err);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return rt::Fail(rt::Error("first path segment in URL cannot contain colon"));
    }
  }
  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    url.has_authority = true;
    if (rt::Error err = parseAuthority(authority, url)) return rt::Fail(err);
  }
  if (rt::Error err = checkEscapes(rest)) return rt::Fail(err);
  url.path = std::string(rest);
  return url;
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url target = ref;
  if (!ref.scheme.empty()) {
    target.path = removeDotSegments(ref.path);
    return target;
  }
  target.scheme = base.scheme;
  if (!ref.opaque.empty()) return target;
  if (ref.has_authority || !ref.host.empty() || ref.has_user) {
    target.path = removeDotSegments(ref.path);
    return target;
  }
  target.has_authority = base.has_authority;
  target.has_user = base.has_user;
  target.user = base.user;
  target.host = base.host;
  target.has_port = base.has_port;
  target.port = base.port;
  if (ref.path.empty()) {
    target.path = base.path;
    if (!ref.has_query) {
      target.has_query = base.has_query;
      target.raw_query = base.raw_query;
    }
  } else if (ref.path[0] == '/') {
    target.path = removeDotSegments(ref.path);
  } else {
    target.path = removeDotSegments(mergePaths(base, ref.path));
  }
  return target;
}

std::string QueryEscape(std::string_view text) { return escape(text, true); }
std::string PathEscape(std::string_view text) { return escape(text, false); }
rt::Result<std::string> QueryUnescape(std::string_view text) { return unescape(text, true); }
rt::Result<std::string> PathUnescape(std::string_view text) { return unescape(text, false); }

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key) + "=" + QueryEscape(value);
  }
  return out;
}

}  // namespace brelmoth::util
