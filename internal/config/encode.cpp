// EncodeRunner: the TOML text of one [[runners]] entry. Keys follow the key tables of keys.h, the
// ones decode.cpp reads with; within a section plain keys come first and its own sub-tables
// follow as further headers.
#include <fmt/format.h>

#include <map>
#include <optional>

#include "internal/config/keys.h"
#include "internal/config/rewrite.h"

namespace brelmoth::config {
namespace {

bool bareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

// The length of the UTF-8 sequence at s[i], or 0 when it is not valid UTF-8.
size_t utf8Length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Collects the text; remembers the first value that TOML cannot hold.
class Emitter {
 public:
  std::string text;
  std::optional<std::string> bad_key;

  std::string Quote(std::string_view key, std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{:04X}", c);
      } else {
        size_t n = utf8Length(s, i);
        if (n == 0) {
          if (!bad_key) bad_key = std::string(key);
          n = 1;
        }
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      ++i;
    }
    return out + "\"";
  }

  std::string Key(std::string_view key) {
    return bareKey(key) ? std::string(key) : Quote(key, key);
  }
};

// Writes the keys of one table at one indentation; sub-tables are collected and written after
// the plain keys by Finish.
class TableWriter {
 public:
  TableWriter(Emitter& e, std::string header, int depth)
      : e_(e), header_(std::move(header)), indent_(static_cast<size_t>(depth) * 2, ' ') {}

  void Text(std::string_view key, const std::string& v, bool always = false) {
    if (always || !v.empty()) line(key, e_.Quote(key, v));
  }
  void Bool(std::string_view key, bool v, bool always = false) {
    if (always || v) line(key, v ? "true" : "false");
  }
  // An optional value is written whenever it is set: false and 0 differ from absent.
  void OptBool(std::string_view key, const std::optional<bool>& v) {
    if (v) line(key, *v ? "true" : "false");
  }
  void Int(std::string_view key, int64_t v) { line(key, fmt::format("{}", v)); }
  void OptInt(std::string_view key, const std::optional<int64_t>& v) {
    if (v) Int(key, *v);
  }
  void Texts(std::string_view key, const std::vector<std::string>& v, bool always = false) {
    if (!always && v.empty()) return;
    std::string list = "[";
    for (size_t i = 0; i < v.size(); ++i) list += (i ? ", " : "") + e_.Quote(key, v[i]);
    line(key, list + "]");
  }
  void Ints(std::string_view key, const std::vector<int64_t>& v, bool always = false) {
    if (always || !v.empty()) line(key, fmt::format("[{}]", fmt::join(v, ", ")));
  }
  // A table of texts, written as a sub-table when it is not empty.
  void TextMap(std::string_view key, const std::map<std::string, std::string>& m,
               bool always = false) {
    if (!always && m.empty()) return;
    TableWriter& sub = Sub(key);
    for (const auto& [k, v] : m) sub.Text(k, v, true);
  }
  TableWriter& Sub(std::string_view key) {
    subs_.push_back(std::make_unique<TableWriter>(e_, header_ + "." + e_.Key(key),
                                                  static_cast<int>(indent_.size() / 2) + 1));
    return *subs_.back();
  }

  // The header line, the keys, then each sub-table.
  void Finish(std::string_view open = "[", std::string_view close = "]") {
    e_.text += fmt::format("{}{}{}{}\n", outerIndent(), open, header_, close);
    e_.text += body_;
    for (auto& sub : subs_) sub->Finish();
  }

 private:
  void line(std::string_view key, std::string_view value) {
    body_ += fmt::format("{}{} = {}\n", indent_, e_.Key(key), value);
  }
  std::string outerIndent() const { return indent_.substr(0, indent_.size() - 2); }

  Emitter& e_;
  std::string header_;
  std::string indent_;
  std::string body_;
  std::vector<std::unique_ptr<TableWriter>> subs_;
};

template <HasKeys R>
void writeKeys(TableWriter& t, const R& r);
template <HasKeys R>
bool anyKeyToWrite(const R& r);

template <class K>
bool writesEmpty(const K& k) {
  return (k.flags & kWriteEmpty) != 0;
}

// Whether a value counts as empty: left out unless its key says otherwise.
inline bool isEmpty(const std::string& v) { return v.empty(); }
template <class T>
bool isEmpty(const Parsed<T>& v) {
  return v.Text.empty();
}
inline bool isEmpty(bool v) { return !v; }
inline bool isEmpty(int64_t v) { return v == 0; }
template <class T>
bool isEmpty(const std::optional<T>& v) {
  return !v;
}
template <class T>
bool isEmpty(const std::shared_ptr<T>& v) {
  return !v;
}
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
inline bool isEmpty(const std::map<std::string, std::string>& v) { return v.empty(); }
template <HasKeys R>
bool isEmpty(const R& r) {
  return !anyKeyToWrite(r);
}

// One member under its key; the member's type picks the writer.
template <class K>
void writeKey(TableWriter& t, const K& k, const std::string& v) {
  t.Text(k.name, v, writesEmpty(k));
}
template <class K, class T>
void writeKey(TableWriter& t, const K& k, const Parsed<T>& v) {
  t.Text(k.name, v.Text, writesEmpty(k));
}
template <class K>
void writeKey(TableWriter& t, const K& k, bool v) {
  t.Bool(k.name, v, writesEmpty(k));
}
template <class K>
void writeKey(TableWriter& t, const K& k, int64_t v) {
  if (v != 0 || writesEmpty(k)) t.Int(k.name, v);
}
// An optional is written whenever it is set: false and 0 differ from absent.
template <class K>
void writeKey(TableWriter& t, const K& k, const std::optional<bool>& v) {
  t.OptBool(k.name, v);
}
template <class K>
void writeKey(TableWriter& t, const K& k, const std::optional<int64_t>& v) {
  t.OptInt(k.name, v);
}
template <class K>
void writeKey(TableWriter& t, const K& k, const std::vector<std::string>& v) {
  t.Texts(k.name, v, writesEmpty(k));
}
template <class K>
void writeKey(TableWriter& t, const K& k, const std::vector<int64_t>& v) {
  t.Ints(k.name, v, writesEmpty(k));
}
template <class K>
void writeKey(TableWriter& t, const K& k, const std::map<std::string, std::string>& v) {
  t.TextMap(k.name, v, writesEmpty(k));
}
template <class K, HasKeys S>
void writeKey(TableWriter& t, const K& k, const S& v) {
  if (writesEmpty(k) || anyKeyToWrite(v)) writeKeys(t.Sub(k.name), v);
}
template <class K, HasKeys S>
void writeKey(TableWriter& t, const K& k, const std::optional<S>& v) {
  if (v) writeKeys(t.Sub(k.name), *v);
}
template <class K, HasKeys S>
void writeKey(TableWriter& t, const K& k, const std::shared_ptr<S>& v) {
  if (v) writeKeys(t.Sub(k.name), *v);
}

template <HasKeys R>
void writeKeys(TableWriter& t, const R& r) {
  std::apply([&](const auto&... k) { (writeKey(t, k, r.*k.member), ...); }, Keys<R>::kAll);
}

template <HasKeys R>
bool anyKeyToWrite(const R& r) {
  return std::apply(
      [&](const auto&... k) { return ((writesEmpty(k) || !isEmpty(r.*k.member)) || ...); },
      Keys<R>::kAll);
}

}  // namespace

rt::Result<std::string> EncodeRunner(const Runner& r) {
  Emitter e;
  TableWriter t(e, "runners", 1);
  writeKeys(t, r);
  t.Finish("[[", "]]");
  if (e.bad_key) {
    return rt::Fail(rt::Errorf("cannot write the runner entry: {} is not valid UTF-8", *e.bad_key));
  }
  return std::move(e.text);
}

}  // namespace brelmoth::config
