#include "internal/archive/dispatch.h"

#include <fmt/format.h>

#include <memory>

namespace brelmoth::archive {
namespace {

constexpr size_t kStackCopyBuffer = 64 * 1024;

}  // namespace

bool Dispatch::MayDescend(std::string_view dir) const {
  for (const Collector* c : Collectors) {
    if (!c->Err() && c->Selector().MayDescend(dir)) return true;
  }
  return false;
}

rt::Error Dispatch::Visit(const Entry& entry, const OpenFunc& open) {
  std::vector<Collector*> wanting;
  for (Collector* c : Collectors) {
    if (!c->Err() && c->Selector().Wants(entry)) wanting.push_back(c);
  }
  if (wanting.empty()) return {};

  // Open first: a file that cannot be read is left out of every archive rather than stored
  // empty under its name.
  std::unique_ptr<Reader> content;
  if (entry.IsRegular() && open) {
    auto opened = open();
    if (!opened) {
      if (Warn) Warn(fmt::format("{}: {}", entry.Name, opened.error()));
      return {};
    }
    content = std::move(*opened);
  }

  std::vector<std::unique_ptr<ContentWriter>> writers;
  for (Collector* c : wanting) {
    auto w = c->Add(entry);
    if (!w) {
      if (!c->Err() && Warn) Warn(w.error().Message());
      continue;
    }
    if (entry.IsRegular()) writers.push_back(std::move(*w));
  }

  rt::Error copyErr;
  if (content && !writers.empty()) {
    char buf[kStackCopyBuffer];  // on the stack: a walk reads thousands of files
    for (;;) {
      auto n = content->Read(buf);
      if (!n) {
        copyErr = n.error();
        break;
      }
      if (*n == 0) break;
      for (auto& w : writers) (void)w->Write(std::string_view(buf, *n));
    }
  }
  content.reset();
  for (auto& w : writers) w->Close();
  return copyErr;
}

}  // namespace brelmoth::archive
