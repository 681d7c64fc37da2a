// Test support: a strict parser of the text exposition format 0.0.4, written from the format's
// rules, to check what the exposition writes and what the server answers. It throws
// std::runtime_error naming the line for anything the format does not allow.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brelmoth::metrics::testing {

struct ParsedSample {
  std::string name;                                         // as written, with any suffix
  std::vector<std::pair<std::string, std::string>> labels;  // in written order, unescaped
  double value = 0;

  // Throws instead of returning an empty string, because an empty label value is legal and must
  // stay distinct from a missing label.
  std::string Label(const std::string& key) const {
    for (const auto& [k, v] : labels) {
      if (k == key) return v;
    }
    throw std::runtime_error("no label " + key + " on " + name);
  }
};

struct ParsedFamily {
  std::string name;
  std::string help;
  std::string type;
  std::vector<ParsedSample> samples;
};

// Works in two passes. parse takes one line at a time and checks it against the state left by the
// lines before; checkHistograms then checks what only shows once all samples are in. The first
// failure ends the work by exception, so a caller gets either every family or none.
class TextParser {
 public:
  // Families in the order they appear.
  static std::vector<ParsedFamily> Parse(const std::string& text) {
    TextParser p;
    p.parse(text);
    p.checkHistograms();
    // The move is spelled out because a returned member, unlike a returned local variable, would
    // be copied.
    return std::move(p.families_);
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    // {:?} prints the line quoted and escaped, so a stray carriage return shows up in the message.
    throw std::runtime_error(fmt::format("line {}: {}: {:?}", line_no_, why, line_));
  }

  // Only metric names may contain a colon. regex_match must cover the whole string, so an empty
  // name fails too.
  static bool validName(const std::string& s, bool metric) {
    static const std::regex metricRe("[a-zA-Z_:][a-zA-Z0-9_:]*");
    static const std::regex labelRe("[a-zA-Z_][a-zA-Z0-9_]*");
    return std::regex_match(s, metric ? metricRe : labelRe);
  }

  // The patterns decide what is valid, and strtod only converts: alone it would also take
  // hexadecimal such as 0x10, or stop quietly at trailing characters. The sign belongs to the
  // infinities only, so -Inf passes and -NaN does not.
  double parseValue(const std::string& s) const {
    static const std::regex number(R"([+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?)");
    static const std::regex special(
        "[+-]?([Ii][Nn][Ff]|[Ii][Nn][Ff][Ii][Nn][Ii][Tt][Yy])|[Nn][Aa][Nn]");
    if (std::regex_match(s, number)) return std::strtod(s.c_str(), nullptr);
    if (std::regex_match(s, special)) {
      if (s[0] == 'N' || s[0] == 'n') return NAN;
      return s[0] == '-' ? -INFINITY : INFINITY;
    }
    fail("invalid value " + s);
  }

  // Opens a family at its first line and returns the same one while its lines continue. After
  // lines of a, then b, another line of a is no longer at the back but is in seen_, so it fails.
  // The reference holds only until the next family is added, which may move the vector's elements.
  ParsedFamily& family(const std::string& name) {
    if (!families_.empty() && families_.back().name == name) return families_.back();
    if (seen_.contains(name)) fail("lines of family " + name + " are not contiguous");
    seen_.insert(name);
    families_.push_back(ParsedFamily{.name = name});
    return families_.back();
  }

  // The family a sample name belongs to: a histogram's suffixes map to the histogram.
  std::string familyOf(const std::string& sample) const {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string s = suffix;
      if (sample.size() > s.size() && sample.ends_with(s)) {
        std::string base = sample.substr(0, sample.size() - s.size());
        auto it = types_.find(base);
        // The suffix counts only once a TYPE line has declared the base a histogram: h_count then
        // belongs to h, while otherwise it is a family of its own.
        if (it != types_.end() && it->second == "histogram") return base;
      }
    }
    return sample;
  }

  void parseComment() {
    static const std::regex help(R"(# HELP ([^ ]+) (.*))");
    static const std::regex type(R"(# TYPE ([^ ]+) (counter|gauge|histogram|summary|untyped))");
    std::smatch m;
    if (line_.starts_with("# HELP")) {
      if (!std::regex_match(line_, m, help)) fail("malformed HELP");
      std::string name = m[1];
      if (!validName(name, true)) fail("invalid metric name");
      ParsedFamily& f = family(name);
      // HELP must come before the family's TYPE and samples, and only once. helps_ catches the
      // repeat, because f.help stays empty after a HELP with empty text.
      if (!f.samples.empty() || !f.type.empty() || helps_.contains(name)) fail("HELP out of place");
      helps_.insert(name);
      f.help = unescape(m[2], false);
    } else if (line_.starts_with("# TYPE")) {
      if (!std::regex_match(line_, m, type)) fail("malformed TYPE");
      std::string name = m[1];
      if (!validName(name, true)) fail("invalid metric name");
      ParsedFamily& f = family(name);
      if (!f.samples.empty() || !f.type.empty()) fail("TYPE out of place");
      f.type = m[2];
      // familyOf reads this for the sample lines that follow.
      types_[name] = f.type;
    }
    // Other comments are allowed and ignored.
  }

  // Decodes from left to right, consuming each backslash together with the character after it. Two
  // backslashes and an n therefore give a backslash and an n, not a line feed. An escaped quote is
  // valid in label values only; in help text it fails.
  std::string unescape(const std::string& s, bool labelValue) const {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\') {
        if (labelValue && (s[i] == '"' || s[i] == '\n')) fail("unescaped character in label");
        out += s[i];
        continue;
      }
      if (++i == s.size()) fail("dangling backslash");
      if (s[i] == '\\') {
        out += '\\';
      } else if (s[i] == 'n') {
        out += '\n';
      } else if (s[i] == '"' && labelValue) {
        out += '"';
      } else {
        fail("invalid escape");
      }
    }
    return out;
  }

  void parseSample() {
    size_t i = 0;
    auto nameEnd = line_.find_first_of("{ \t");
    ParsedSample sample;
    sample.name = line_.substr(0, nameEnd);
    if (!validName(sample.name, true)) fail("invalid metric name");
    i = nameEnd == std::string::npos ? line_.size() : nameEnd;
    if (i < line_.size() && line_[i] == '{') {
      ++i;
      std::set<std::string> names;
      while (i < line_.size() && line_[i] != '}') {
        size_t eq = line_.find('=', i);
        if (eq == std::string::npos) fail("label without value");
        std::string label = line_.substr(i, eq - i);
        if (!validName(label, false) || label.starts_with("__")) fail("invalid label name");
        if (!names.insert(label).second) fail("duplicate label " + label);
        i = eq + 1;
        if (i >= line_.size() || line_[i] != '"') fail("label value not quoted");
        std::string raw;
        for (++i; i < line_.size() && line_[i] != '"'; ++i) {
          // Keeps a backslash and the character after it together, so an escaped quote does not
          // end the value. Decoding waits for unescape, which sees the whole raw value.
          if (line_[i] == '\\' && i + 1 < line_.size()) raw += line_[i++];
          raw += line_[i];
        }
        if (i >= line_.size()) fail("unterminated label value");
        sample.labels.emplace_back(label, unescape(raw, true));
        ++i;
        if (i < line_.size() && line_[i] == ',') ++i;
      }
      if (i >= line_.size()) fail("unterminated label set");
      ++i;
    }
    if (i >= line_.size() || (line_[i] != ' ' && line_[i] != '\t')) fail("no value");
    std::string rest = line_.substr(line_.find_first_not_of(" \t", i));
    size_t space = rest.find_first_of(" \t");
    sample.value = parseValue(rest.substr(0, space));
    // What follows the value may only be an integer timestamp; it is checked but not kept.
    if (space != std::string::npos) {
      static const std::regex timestamp(R"([ \t]+-?\d+)");
      if (!std::regex_match(rest.substr(space), timestamp)) fail("invalid timestamp");
    }
    std::string fam = familyOf(sample.name);
    ParsedFamily& f = family(fam);
    if (f.type == "histogram" && sample.name == fam) fail("histogram sample without suffix");
    if (f.type == "histogram" && sample.name.ends_with("_bucket")) {
      bool hasLe = false;
      for (auto& [k, v] : sample.labels) hasLe |= k == "le";
      if (!hasLe) fail("bucket without le");
    }
    // Identifies a series by name and labels. Sorting makes {a="1",b="2"} and {b="2",a="1"} the
    // same series, and the separators keep a="bc" apart from ab="c".
    std::string key = sample.name;
    auto sorted = sample.labels;
    std::sort(sorted.begin(), sorted.end());
    for (auto& [k, v] : sorted) key += "\x01" + k + "\x02" + v;
    if (!series_keys_.insert(key).second) fail("duplicate series");
    f.samples.push_back(std::move(sample));
  }

  void parse(const std::string& text) {
    // With a final line feed certain, the find below succeeds for every line and pos ends exactly
    // at text.size(). Empty text is valid and gives no families.
    if (!text.empty() && text.back() != '\n') throw std::runtime_error("no final line feed");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      line_ = text.substr(pos, eol - pos);
      pos = eol + 1;
      ++line_no_;
      // Comes before the blank-line test, so a line holding only a carriage return is refused as
      // well.
      if (line_.find('\r') != std::string::npos) fail("carriage return");
      if (line_.find_first_not_of(" \t") == std::string::npos) continue;
      if (line_[0] == '#') {
        parseComment();
      } else {
        parseSample();
      }
    }
  }

  // Per histogram series: buckets ascending by le, cumulative, ending in +Inf equal to _count.
  void checkHistograms() {
    for (const ParsedFamily& f : families_) {
      if (f.type != "histogram") continue;
      // Keyed by the labels without le, so that all buckets of one series meet under one key and
      // match its _count line. Label order is part of this key. The pointers stay valid because
      // families_ no longer changes.
      std::map<std::vector<std::pair<std::string, std::string>>, std::vector<const ParsedSample*>>
          buckets;
      std::map<std::vector<std::pair<std::string, std::string>>, double> counts;
      for (const ParsedSample& s : f.samples) {
        auto labels = s.labels;
        std::erase_if(labels, [](auto& kv) { return kv.first == "le"; });
        if (s.name.ends_with("_bucket")) buckets[labels].push_back(&s);
        if (s.name.ends_with("_count")) counts[labels] = s.value;
      }
      for (const auto& [labels, list] : buckets) {
        double lastLe = -INFINITY, lastCount = 0;
        for (const ParsedSample* b : list) {
          // fail quotes line_, which would otherwise still hold the last line of the text.
          line_ = b->name;
          double le = parseValue(b->Label("le"));
          // Equal bounds fail too. As the bounds strictly ascend, finding +Inf in lastLe after the
          // loop proves that it came last and only once.
          if (le <= lastLe) fail("buckets not ascending in le");
          if (b->value < lastCount) fail("buckets not cumulative");
          lastLe = le;
          lastCount = b->value;
        }
        if (lastLe != INFINITY) fail("no +Inf bucket in " + f.name);
        // lastCount is now the +Inf bucket's value. A series with buckets but no _count line fails
        // here as well.
        if (!counts.contains(labels) || counts[labels] != lastCount) fail("+Inf bucket != count");
      }
    }
  }

  std::vector<ParsedFamily> families_;
  // Names already opened as families, names that had a HELP line, and the keys of samples already
  // read; each exists to refuse a repeat.
  std::set<std::string> seen_, helps_, series_keys_;
  std::map<std::string, std::string> types_;
  std::string line_;
  size_t line_no_ = 0;
};

}  // namespace brelmoth::metrics::testing
