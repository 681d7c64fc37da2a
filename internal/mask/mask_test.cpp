#include "internal/mask/mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brelmoth::mask {
namespace {

using Strings = std::vector<std::string>;

// Records every destination write separately; fails from the `fail_at`-th call on.
class RecordingWriter : public rt::Writer {
 public:
  rt::Error Write(std::string_view bytes) override {
    ++calls;
    if (fail_at > 0 && calls >= fail_at) return failure;
    writes.emplace_back(bytes);
    return {};
  }
  std::string All() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }

  Strings writes;
  int calls = 0;
  int fail_at = 0;
  rt::Error failure = rt::Error("disk full");
};

TEST(ValuesTest, EscapedFormsDedupedLongestFirst) {
  EXPECT_EQ(Values(Strings{"a b/c"}), (Strings{"a%20b%2Fc", "a+b%2Fc", "a b/c"}));
  EXPECT_EQ(Values(Strings{"p@ss:w=rd"}), (Strings{"p%40ss%3Aw%3Drd", "p@ss:w=rd"}));
  // Plain values have one form; empty texts and repeats are skipped; equal lengths keep order.
  EXPECT_EQ(Values(Strings{"bb", "", "aa", "bb", "ccc"}), (Strings{"ccc", "bb", "aa"}));
  EXPECT_TRUE(Values(Strings{"", ""}).empty());
}

struct MaskCase {
  const char* name;
  Strings secrets;
  Strings writes;
  Strings want_writes;  // destination writes, in order, before Flush
  std::string want_flush;
};

void runCase(const MaskCase& c) {
  RecordingWriter dst;
  auto w = NewWriter(dst, c.secrets);
  for (const auto& bytes : c.writes) ASSERT_FALSE(w->Write(bytes)) << c.name;
  EXPECT_EQ(dst.writes, c.want_writes) << c.name;
  ASSERT_FALSE(w->Flush()) << c.name;
  const std::string flushed = dst.All().substr(std::min(dst.All().size(), [&] {
    size_t n = 0;
    for (const auto& s : c.want_writes) n += s.size();
    return n;
  }()));
  EXPECT_EQ(flushed, c.want_flush) << c.name;
}

TEST(WriterTest, Masks) {
  const MaskCase cases[] = {
      {"split across writes", {"abc"}, {"ab", "c"}, {"[MASKED]"}, ""},
      {"held-back beginning", {"abc"}, {"xxab", "cxx"}, {"xx", "[MASKED]xx"}, ""},
      {"adjacent stay two", {"abc"}, {"abcabc"}, {"[MASKED][MASKED]"}, ""},
      {"overlapping merge", {"abc", "bcd"}, {"abcd"}, {"[MASKED]"}, ""},
      {"overlap of one value", {"aba"}, {"xababax"}, {"x[MASKED]x"}, ""},
      {"run into the tail held", {"aaaa"}, {"aaaaaaa"}, {}, "[MASKED]"},
      {"run then other byte", {"aaaa"}, {"aaaaaaa", "b"}, {"[MASKED]b"}, ""},
      {"match holding a beginning", {"abcd", "cdx"}, {"abcd"}, {}, "[MASKED]"},
      {"match holding a beginning, completed", {"abcd", "cdx"}, {"abcd", "x"}, {"[MASKED]"}, ""},
      {"match holding a beginning, not completed",
       {"abcd", "cdx"},
       {"abcd", "y"},
       {"[MASKED]y"},
       ""},
      {"unfinished beginning flushed as is", {"abc"}, {"zab"}, {"z"}, "ab"},
      {"no values pass through", {}, {"a", "b", ""}, {"a", "b", ""}, ""},
      {"one-character secret", {"x"}, {"axbxxc"}, {"a[MASKED]b[MASKED][MASKED]c"}, ""},
      {"blank as plus and %20",
       {"a b"},
       {"1 a+b 2 a%20b 3 a b 4"},
       {"1 [MASKED] 2 [MASKED] 3 [MASKED] 4"},
       ""},
      {"escaped forms",
       {"p@ss/w rd"},
       {"q=p%40ss%2Fw+rd&", "/p@ss%2Fw%20rd/", "p@ss/w rd."},
       {"q=[MASKED]&", "/[MASKED]/", "[MASKED]."},
       ""},
      {"escaped form split", {"a/b"}, {"x a%2", "Fb y"}, {"x ", "[MASKED] y"}, ""},
      {"byte by byte", {"secret"}, {"s", "e", "c", "r", "e", "t", "!"}, {"[MASKED]", "!"}, ""},
      {"longest of nested values", {"b", "abc"}, {"abcb"}, {"[MASKED][MASKED]"}, ""},
  };
  for (const auto& c : cases) runCase(c);
}

TEST(WriterTest, AddValuesMasksHeldBackBytes) {
  RecordingWriter dst;
  auto w = NewWriter(dst, Strings{"abcdef"});
  ASSERT_FALSE(w->Write("xxabc"));  // "abc" could begin abcdef: held back
  EXPECT_EQ(dst.All(), "xx");
  w->AddValues(Strings{"bc", "abcdef"});
  ASSERT_FALSE(w->Write("x bc"));
  EXPECT_EQ(dst.All(), "xxa[MASKED]x [MASKED]");

  // Bytes already written are not looked at again.
  RecordingWriter dst2;
  auto w2 = NewWriter(dst2, Strings{});
  ASSERT_FALSE(w2->Write("token"));
  w2->AddValues(Strings{"token"});
  ASSERT_FALSE(w2->Write(" token"));
  ASSERT_FALSE(w2->Flush());
  EXPECT_EQ(dst2.All(), "token [MASKED]");
}

TEST(WriterTest, DestinationErrorIsSticky) {
  RecordingWriter dst;
  dst.fail_at = 2;
  auto w = NewWriter(dst, Strings{"abc"});
  ASSERT_FALSE(w->Write("one "));
  rt::Error err = w->Write("two");
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(err, dst.failure));
  EXPECT_EQ(dst.calls, 2);
  EXPECT_TRUE(rt::Is(w->Write("three"), dst.failure));
  EXPECT_TRUE(rt::Is(w->Flush(), dst.failure));
  w->AddValues(Strings{"x"});
  EXPECT_TRUE(rt::Is(w->Write("four"), dst.failure));
  EXPECT_EQ(dst.calls, 2);  // never called again
  EXPECT_EQ(dst.All(), "one ");

  RecordingWriter plain;
  plain.fail_at = 1;
  auto pass_through = NewWriter(plain, Strings{});
  EXPECT_TRUE(rt::Is(pass_through->Write("a"), plain.failure));
  EXPECT_TRUE(rt::Is(pass_through->Write("b"), plain.failure));
  EXPECT_EQ(plain.calls, 1);
}

// A job that keeps extending a match must not make the writer hold ever more bytes.
TEST(WriterTest, EndlessRunIsWrittenInBoundedPieces) {
  RecordingWriter dst;
  auto w = NewWriter(dst, Strings{"0000", "0000SECRET"});
  const std::string chunk(1024, '0');
  size_t written_before_flush = 0;
  for (int i = 0; i < 1024; ++i) {  // 1 MiB of zeros
    ASSERT_FALSE(w->Write(chunk));
  }
  written_before_flush = dst.writes.size();
  ASSERT_FALSE(w->Write("SECRET and more"));
  ASSERT_FALSE(w->Flush());
  const std::string all = dst.All();
  // About one "[MASKED]" per 64 KiB held; nothing of the run or the secret shows.
  EXPECT_GE(written_before_flush, 10u);
  EXPECT_EQ(all.find('0'), std::string::npos);
  EXPECT_EQ(all.find("SECRET"), std::string::npos);
  EXPECT_TRUE(all.ends_with("[MASKED] and more")) << all.substr(all.size() - 40);
}

TEST(WriterTest, ConcurrentWritesStayWhole) {
  RecordingWriter dst;
  auto w = NewWriter(dst, Strings{"secret-value"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) EXPECT_FALSE(w->Write("line secret-value\n"));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(w->Flush());
  const std::string all = dst.All();
  EXPECT_EQ(all.find("secret"), std::string::npos);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 800);
}

// The masking pass written out plainly, one full search per pass, as the model the writer's
// automaton must agree with (on inputs far below the held-run bound).
class ModelWriter {
 public:
  explicit ModelWriter(Strings secrets) { add(secrets); }
  void add(const Strings& secrets) {
    for (const auto& s : Values(secrets)) {
      if (std::find(values_.begin(), values_.end(), s) == values_.end()) values_.push_back(s);
    }
  }
  void write(std::string_view bytes) {
    if (values_.empty()) {
      writes.emplace_back(bytes);
      return;
    }
    pending_ += bytes;
    pass(false);
  }
  void flush() { pass(true); }

  Strings writes;

 private:
  void pass(bool final) {
    if (pending_.empty()) return;
    std::vector<std::pair<size_t, size_t>> found;
    size_t max_len = 0;
    for (const auto& v : values_) {
      max_len = std::max(max_len, v.size());
      for (size_t s = 0; s + v.size() <= pending_.size(); ++s) {
        if (pending_.compare(s, v.size(), v) == 0) found.emplace_back(s, s + v.size());
      }
    }
    std::sort(found.begin(), found.end(), [](auto a, auto b) {
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    std::vector<std::pair<size_t, size_t>> merged;
    for (auto iv : found) {
      if (merged.empty() || iv.first >= merged.back().second) {
        merged.push_back(iv);
      } else {
        merged.back().second = std::max(merged.back().second, iv.second);
      }
    }
    const size_t len = pending_.size();
    size_t cut = len;
    if (!final) {
      for (size_t e = len + 1 > max_len ? len + 1 - max_len : 0; e < len && cut == len; ++e) {
        const std::string_view tail = std::string_view(pending_).substr(e);
        for (const auto& v : values_) {
          if (tail.size() < v.size() && std::string_view(v).starts_with(tail)) cut = e;
        }
      }
      for (auto iv : merged) {
        if (iv.first < cut && iv.second > cut) cut = iv.first;
      }
    }
    std::string out;
    size_t done = 0;
    for (auto iv : merged) {
      if (iv.first >= cut) break;
      out += pending_.substr(done, iv.first - done) + "[MASKED]";
      done = iv.second;
    }
    out += pending_.substr(done, cut - done);
    pending_ = pending_.substr(cut);
    if (!out.empty()) writes.push_back(out);
  }

  Strings values_;
  std::string pending_;
};

struct ModelConfig {
  int rounds;
  int alphabet;     // letters from 'a'
  int max_secrets;  // at start; up to half as many more are added later
  int max_secret_length;
  int max_noise;  // random bytes before each piece of a secret
};

void checkAgainstModel(const ModelConfig& config) {
  std::mt19937 rng(12345);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const auto text = [&](int len) {
    std::string s;
    for (int i = 0; i < len; ++i) s += static_cast<char>('a' + pick(0, config.alphabet - 1));
    return s;
  };
  for (int round = 0; round < config.rounds; ++round) {
    Strings secrets, later;
    for (int i = pick(0, config.max_secrets); i > 0; --i) {
      secrets.push_back(text(pick(1, config.max_secret_length)));
    }
    for (int i = pick(0, config.max_secrets / 2 + 1); i > 0; --i) {
      later.push_back(text(pick(1, config.max_secret_length)));
    }
    RecordingWriter dst;
    auto w = NewWriter(dst, secrets);
    ModelWriter model(secrets);
    const int add_at = pick(0, 6);
    std::string trace;
    for (int n = 0; n < 8; ++n) {
      if (n == add_at) {
        w->AddValues(later);
        model.add(later);
        trace += "|add";
      }
      // Mostly pieces of secrets, so that matches and near-matches are common.
      std::string bytes = text(pick(0, config.max_noise));
      if (!secrets.empty() && pick(0, 1)) {
        const std::string& s = secrets[pick(0, static_cast<int>(secrets.size()) - 1)];
        bytes += s.substr(pick(0, static_cast<int>(s.size()) - 1));
      }
      trace += "|" + bytes;
      ASSERT_FALSE(w->Write(bytes));
      model.write(bytes);
    }
    ASSERT_FALSE(w->Flush());
    model.flush();
    std::string names;
    for (const auto& s : secrets) names += s + ",";
    for (const auto& s : later) names += "+" + s;
    ASSERT_EQ(dst.writes, model.writes) << "values " << names << " writes " << trace;
  }
}

TEST(WriterTest, AgreesWithModel) {
  checkAgainstModel(
      {.rounds = 3000, .alphabet = 3, .max_secrets = 3, .max_secret_length = 4, .max_noise = 3});
  // Long stretches that no value can begin in, which the scan skips.
  checkAgainstModel(
      {.rounds = 1000, .alphabet = 26, .max_secrets = 4, .max_secret_length = 5, .max_noise = 40});
  // Long writes with many values: the scan tests places in blocks, where near-beginnings
  // (the first bytes of a value, then something else) are common.
  checkAgainstModel(
      {.rounds = 300, .alphabet = 6, .max_secrets = 20, .max_secret_length = 8, .max_noise = 300});
  // Enough values that not every shallow state gets a full transition row.
  checkAgainstModel(
      {.rounds = 40, .alphabet = 26, .max_secrets = 400, .max_secret_length = 6, .max_noise = 3});
}

TEST(RedactURLCredentialsTest, Redacts) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"fetch https://user:pa55@example.com/repo.git failed",
       "fetch https://[REDACTED]@example.com/repo.git failed"},
      {"HTTP://tok@h/x and git+ssh://u@h2:22/y",
       "HTTP://[REDACTED]@h/x and git+ssh://[REDACTED]@h2:22/y"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"no url user@example.com", "no url user@example.com"},
      {"https://example.com/repo", "https://example.com/repo"},
      {"x://a b@c", "x://a b@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLCredentials(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brelmoth::mask
