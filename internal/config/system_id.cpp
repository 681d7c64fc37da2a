#include "internal/config/system_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/api/identifiers.h"
#include "internal/config/files.h"
#include "internal/config/sections.h"
#include "internal/rt/crypto.h"
#include "internal/rt/fd.h"
#include "internal/rt/tempfile.h"
#include "internal/util/strings.h"

namespace brelmoth::config {
namespace {

// Far more than any valid ID and its line feed.
constexpr size_t kMaxSystemIDFileSize = 4096;
constexpr int kCreateAttempts = 10;

// Writes the ID into a temporary file beside the target, flushes it and links it into place,
// so the file is never seen empty or partial. Returns rt::ErrExist (in the chain) when another
// process linked its file first.
rt::Error createSystemIDFile(const std::string& folder, const std::string& path,
                             const std::string& id) {
  auto temp = rt::CreateTemp(folder, std::string(".") + std::string(kSystemIDFile) + ".tmp-");
  if (!temp) return temp.error();
  rt::Error err = rt::Wrap(rt::WriteAll(temp->fd.Get(), id + "\n"), "write " + temp->path);
  if (!err && ::fsync(temp->fd.Get()) != 0) err = rt::PathError("sync", temp->path, errno);
  if (!err && ::close(temp->fd.Release()) != 0) err = rt::PathError("close", temp->path, errno);
  if (!err && ::link(temp->path.c_str(), path.c_str()) != 0) {
    err = rt::PathError("link", path, errno);
  }
  temp->fd.Reset();
  ::unlink(temp->path.c_str());
  if (!err) {
    rt::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) ::fsync(dir.Get());
  }
  return err;
}

}  // namespace

rt::Result<std::string> LoadOrCreateSystemID(std::string_view folder_text) {
  const std::string folder = cleanPath(folder_text);
  const std::string path = resolvePath(folder, kSystemIDFile);
  // Each round either reads the file or finds it made by another process meanwhile; one that
  // keeps vanishing again is not waited for without end.
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // Not through a link: a dangling one would never read, nor let the file be created.
    auto content = rt::ReadRegularFile(path, kMaxSystemIDFileSize, rt::Links::kRefuse);
    if (content) {
      std::string id(util::TrimSpace(*content));
      if (!api::ValidSystemID(id)) {
        return rt::Fail(rt::Errorf("{} does not contain a valid system ID", path));
      }
      return id;
    }
    if (!rt::Is(content.error(), rt::ErrNotExist)) {
      // An oversized file is just as invalid as a malformed one.
      if (rt::Is(content.error(), rt::ErrFileTooLarge)) {
        return rt::Fail(rt::Errorf("{} does not contain a valid system ID", path));
      }
      return rt::Fail(content.error());
    }
    auto random = rt::RandomHex(6);
    if (!random) return rt::Fail(rt::Wrap(random.error(), "new system ID"));
    const std::string id = "s_" + *random;
    if (rt::Error err = mkdirPrivate(folder)) return rt::Fail(err);
    rt::Error err = createSystemIDFile(folder, path, id);
    if (!err) return id;
    if (!rt::Is(err, rt::ErrExist)) return rt::Fail(err);
    // Another process won: use its ID.
  }
  return rt::Fail(
      rt::Errorf("{} vanished each time it was made: it was neither read nor created", path));
}

}  // namespace brelmoth::config
