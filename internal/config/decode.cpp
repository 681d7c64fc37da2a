/*
 * Turns TOML text into a Config, or into a single error that names positions and keys but not the
 * values found. The library parses the text first; then readKeys walks the key list of each
 * record, and the type of each member selects the readKey overload that fills it, going down into
 * sub-tables through further TableReaders. All readers report to one Decoder, whose Result is
 * asked only after the top table is finished. Defaults and value checks are not applied here.
 */
#include "internal/config/decode.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "internal/config/keys.h"

namespace brelmoth::config {
namespace {

// Compared by line first and then by column, which is the text order that the reports rely on.
struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
  friend auto operator<=>(const Position&, const Position&) = default;
};

Position positionOf(const toml::source_region& r) { return {r.begin.line, r.begin.column}; }

// Quoted fragments of the reader's own messages can echo the text ("'123abc' is not ..."); only
// single characters (a stray "=" or the like) are kept.
std::string withoutQuotedText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t open = text.find('\'', i);
    size_t close = open == text.npos ? text.npos : text.find('\'', open + 1);
    if (close == text.npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    std::string_view quoted = text.substr(open + 1, close - open - 1);
    // The limit is two bytes: '=' stays readable, while '123abc' becomes '...'.
    out.append(quoted.size() <= 2 ? fmt::format("'{}'", quoted) : "'...'");
    i = close + 1;
  }
  return out;
}

// Collects what goes wrong while decoding; the first type error in text order is reported.
class Decoder {
 public:
  void TypeError(const toml::node& node, const std::string& key, std::string_view expected) {
    Position at = positionOf(node.source());
    // Keys are read in the order of the key lists, not of the text, so a later call can bring an
    // earlier position. At equal positions the first report stays.
    if (!error_ || at < error_->first) {
      error_ = {at, fmt::format("invalid TOML: line {}, column {}: {}: {}", at.line, at.column, key,
                                expected)};
    }
  }
  void Unknown(const toml::key& key, std::string dotted) {
    unknown_.emplace_back(positionOf(key.source()), std::move(dotted));
  }

  rt::Error Result() {
    // A type error hides unknown keys: the two kinds are never mixed in one message. An empty
    // Error means success.
    if (error_) return rt::Error(error_->second);
    if (unknown_.empty()) return {};
    std::stable_sort(unknown_.begin(), unknown_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> keys;
    // The names are moved out, so Result can be called only once for a full answer.
    for (auto& [at, key] : unknown_) keys.push_back(std::move(key));
    return rt::Errorf("unknown configuration keys: {}", fmt::join(keys, ", "));
  }

 private:
  std::optional<std::pair<Position, std::string>> error_;
  std::vector<std::pair<Position, std::string>> unknown_;
};

// Reads the keys of one table into fields; Finish reports every key that no field took.
class TableReader {
 public:
  TableReader(Decoder& decoder, const toml::table& table, std::string prefix)
      : decoder_(decoder), table_(table), prefix_(std::move(prefix)) {}

  // An absent key leaves the field as it was, and so does a value of the wrong type. The other
  // readers here follow the same rule for scalars and lists.
  void Text(std::string_view key, std::string& out) {
    if (const toml::node* n = take(key)) {
      if (n->is_string()) {
        out = n->as_string()->get();
      } else {
        decoder_.TypeError(*n, dotted(key), "expected a string");
      }
    }
  }

  void Bool(std::string_view key, bool& out) {
    // The local optional tells "not set" from false, so the default in the field survives when the
    // key is absent.
    std::optional<bool> v;
    OptBool(key, v);
    if (v) out = *v;
  }

  void OptBool(std::string_view key, std::optional<bool>& out) {
    if (const toml::node* n = take(key)) {
      if (n->is_boolean()) {
        out = n->as_boolean()->get();
      } else {
        decoder_.TypeError(*n, dotted(key), "expected a boolean");
      }
    }
  }

  void Int(std::string_view key, int64_t& out) {
    std::optional<int64_t> v;
    OptInt(key, v);
    if (v) out = *v;
  }

  void OptInt(std::string_view key, std::optional<int64_t>& out) {
    if (const toml::node* n = take(key)) {
      // No conversion takes place: 1.0 is a float in TOML and is reported as a type error.
      if (n->is_integer()) {
        out = n->as_integer()->get();
      } else {
        decoder_.TypeError(*n, dotted(key), "expected an integer");
      }
    }
  }

  void Texts(std::string_view key, std::vector<std::string>& out) {
    if (const toml::node* n = take(key)) {
      if (!readTexts(*n, out)) decoder_.TypeError(*n, dotted(key), "expected a list of strings");
    }
  }

  void TextOrTexts(std::string_view key, StringOrSlice& out) {
    if (const toml::node* n = take(key)) {
      if (n->is_string()) {
        // A single text becomes a list of one entry and replaces what the field held.
        out = {n->as_string()->get()};
      } else if (!n->is_array()) {
        decoder_.TypeError(*n, dotted(key), "expected a string or a list of strings");
      } else if (!readTexts(*n, out)) {
        decoder_.TypeError(*n, dotted(key), "expected a list of strings");
      }
    }
  }

  void Ints(std::string_view key, std::vector<int64_t>& out) {
    if (const toml::node* n = take(key)) {
      const toml::array* array = n->as_array();
      bool ok = array != nullptr;
      // All items are checked before the field is cleared, so a list with one wrong item changes
      // nothing.
      for (size_t i = 0; ok && i < array->size(); ++i) ok = (*array)[i].is_integer();
      if (!ok) {
        decoder_.TypeError(*n, dotted(key), "expected a list of integers");
        return;
      }
      out.clear();
      for (const auto& item : *array) out.push_back(item.as_integer()->get());
    }
  }

  void TextMap(std::string_view key, std::map<std::string, std::string>& out) {
    if (const toml::node* n = take(key)) {
      const toml::table* table = n->as_table();
      if (table == nullptr) {
        decoder_.TypeError(*n, dotted(key), "expected a table of strings");
        return;
      }
      for (const auto& [k, v] : *table) {
        if (!v.is_string()) {
          // The error carries the position and key of the entry, and the loop goes on: the table
          // is walked in key order, so a bad entry earlier in the text may still follow.
          decoder_.TypeError(v, dotted(key) + "." + std::string(k.str()), "expected a string");
          continue;
        }
        out[std::string(k.str())] = v.as_string()->get();
      }
    }
  }

  // Calls read(TableReader&) for the sub-table `key` when present.
  template <typename Read>
  void Table(std::string_view key, Read&& read) {
    if (const toml::node* n = take(key)) {
      if (const toml::table* table = n->as_table()) {
        TableReader sub(decoder_, *table, dotted(key));
        read(sub);
        // Finish must come after read, as only then are all known keys of the sub-table marked as
        // taken.
        sub.Finish();
      } else {
        decoder_.TypeError(*n, dotted(key), "expected a table");
      }
    }
  }

  // Calls read(TableReader&) for each table of the array of tables `key`, in order.
  template <typename Read>
  void Tables(std::string_view key, Read&& read) {
    if (const toml::node* n = take(key)) {
      const toml::array* array = n->as_array();
      if (array == nullptr || !array->is_array_of_tables()) {
        // The library does not count an empty array as an array of tables, so "runners = []" needs
        // this exception; it is accepted and reads nothing.
        if (array == nullptr || !array->empty()) {
          decoder_.TypeError(*n, dotted(key), "expected a list of tables");
        }
        return;
      }
      for (const auto& item : *array) {
        // The prefix has no index, so an unknown key in the second runner is also reported as
        // runners.alpha.
        TableReader sub(decoder_, *item.as_table(), dotted(key));
        read(sub);
        sub.Finish();
      }
    }
  }

  void Finish() {
    for (const auto& [key, value] : table_) {
      if (!taken_.contains(std::string(key.str()))) decoder_.Unknown(key, dotted(key.str()));
    }
  }

 private:
  const toml::node* take(std::string_view key) {
    const toml::node* n = table_.get(key);
    // Marked as soon as it is found, before its type is looked at, so a key with a wrong type is
    // not reported as unknown too.
    if (n != nullptr) taken_.insert(std::string(key));
    return n;
  }

  std::string dotted(std::string_view key) const {
    return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
  }

  static bool readTexts(const toml::node& n, std::vector<std::string>& out) {
    const toml::array* array = n.as_array();
    if (array == nullptr) return false;
    for (const auto& item : *array) {
      if (!item.is_string()) return false;
    }
    out.clear();
    for (const auto& item : *array) out.push_back(item.as_string()->get());
    return true;
  }

  // Both are references: the Decoder and the parsed table must outlive the reader.
  Decoder& decoder_;
  const toml::table& table_;
  std::string prefix_;
  std::set<std::string> taken_;
};

// Declared ahead because the section overloads of readKey call it, while its body calls readKey.
template <HasKeys R>
void readKeys(TableReader& t, R& r);

// One key into its member; the member's type picks the reader.
template <class K>
void readKey(TableReader& t, const K& k, std::string& v) {
  t.Text(k.name, v);
}
template <class K, class T>
void readKey(TableReader& t, const K& k, Parsed<T>& v) {
  // Only the text is stored; the parsed value is not set at this stage.
  t.Text(k.name, v.Text);
}
template <class K>
void readKey(TableReader& t, const K& k, bool& v) {
  t.Bool(k.name, v);
}
template <class K>
void readKey(TableReader& t, const K& k, std::optional<bool>& v) {
  t.OptBool(k.name, v);
}
template <class K>
void readKey(TableReader& t, const K& k, int64_t& v) {
  t.Int(k.name, v);
}
template <class K>
void readKey(TableReader& t, const K& k, std::optional<int64_t>& v) {
  t.OptInt(k.name, v);
}
template <class K>
void readKey(TableReader& t, const K& k, std::vector<std::string>& v) {
  // The member type is the same for both spellings, so a flag on the key decides whether a single
  // text is allowed.
  if (k.flags & kOneOrMany) {
    t.TextOrTexts(k.name, v);
  } else {
    t.Texts(k.name, v);
  }
}
template <class K>
void readKey(TableReader& t, const K& k, std::vector<int64_t>& v) {
  t.Ints(k.name, v);
}
template <class K>
void readKey(TableReader& t, const K& k, std::map<std::string, std::string>& v) {
  t.TextMap(k.name, v);
}
template <class K, HasKeys S>
void readKey(TableReader& t, const K& k, S& v) {
  t.Table(k.name, [&](TableReader& sub) { readKeys(sub, v); });
}
// A section that stays absent unless the file has its table.
template <class K, HasKeys S>
void readKey(TableReader& t, const K& k, std::optional<S>& v) {
  // The section is created inside the callback, which runs only for a real table. An empty table
  // therefore gives a present section with its defaults.
  t.Table(k.name, [&](TableReader& sub) { readKeys(sub, v.emplace()); });
}
template <class K, HasKeys S>
void readKey(TableReader& t, const K& k, std::shared_ptr<S>& v) {
  t.Table(k.name, [&](TableReader& sub) {
    // Each table gets a new object, so two runners read from one file do not share a section.
    v = std::make_shared<S>();
    readKeys(sub, *v);
  });
}
template <class K, HasKeys S>
void readKey(TableReader& t, const K& k, std::vector<S>& v) {
  // The reference to the new element is used up before the next one is added, so growth of the
  // vector cannot leave it dangling.
  t.Tables(k.name, [&](TableReader& sub) { readKeys(sub, v.emplace_back()); });
}

template <HasKeys R>
void readKeys(TableReader& t, R& r) {
  // The comma fold reads the keys one by one in list order; k.member selects the field of r. A key
  // added to the list is read without a change here if an overload fits its member type.
  std::apply([&](const auto&... k) { (readKey(t, k, r.*k.member), ...); }, Keys<R>::kAll);
}

}  // namespace

rt::Result<Config> decodeConfig(std::string_view content) {
  toml::table root;
  try {
    root = toml::parse(content);
  } catch (const toml::parse_error& e) {
    // The library reports syntax errors by throwing; they are turned into a Result here, with
    // quoted fragments of the text removed.
    Position at = positionOf(e.source());
    return rt::Fail(rt::Errorf("invalid TOML: line {}, column {}: {}", at.line, at.column,
                               withoutQuotedText(e.description())));
  }

  Config c;
  Decoder decoder;
  TableReader top(decoder, root, "");
  readKeys(top, c);
  top.Finish();
  // A Config filled only in part is dropped on error and does not reach the caller.
  if (rt::Error err = decoder.Result()) return rt::Fail(err);
  return c;
}

}  // namespace brelmoth::config
