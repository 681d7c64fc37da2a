// Module-internal: file and path helpers of the rewrites and the system ID file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::config {

// Makes sure `folder` exists; folders this call creates (parents included) get mode 0700.
rt::Error mkdirPrivate(std::string_view folder);

// `path` made absolute against the working folder and cleaned.
rt::Result<std::string> absolutePathOf(std::string_view path);
// The folder of an absolute, cleaned path ("/" for "/x").
std::string folderOfPath(std::string_view path);

// The whole file, at most `limit` bytes; a longer file gives "%s is larger than %d bytes".
rt::Result<std::string> readFileLimited(const std::string& path, size_t limit);

// A configuration text split into the lines before the first runner header (`head`), one text
// per [[runners]] entry with its trailing comments and blank lines, and every other line after
// the first entry (`tail`). head + blocks + tail holds every byte once.
struct RunnerBlocks {
  std::string head;
  std::vector<std::string> blocks;
  std::string tail;
};
RunnerBlocks splitBlocks(std::string_view text);

}  // namespace brelmoth::config
