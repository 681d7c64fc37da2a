// The central directory of a zip file as stored: what ReadZip takes from the bytes themselves
// rather than from the zip library, which rewrites names (a NUL byte becomes a blank) and knows
// the attributes only through its own view of the creator system. Internal to the module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::archive {

// "zip: not a valid zip file".
extern const rt::Error ErrNotValidZip;

// Creator systems whose external attributes hold a Unix mode; all others hold MS-DOS attributes.
inline constexpr uint8_t kCreatorUnix = 3;
inline constexpr uint8_t kCreatorMacOsx = 19;

// The MS-DOS attributes the runner reads and writes.
inline constexpr uint32_t kMsdosDir = 0x10;
inline constexpr uint32_t kMsdosReadOnly = 0x01;

struct CentralEntry {
  std::string name;            // the stored bytes, unchanged
  uint8_t creator = 0;         // the high byte of "version made by"
  uint32_t externalAttrs = 0;  // as stored
};

// Reads the central directory of the zip file open at `fd` (by position; the file offset is
// not used), zip64 included, in its stored order. A file whose end record or directory does not
// hold together fails with ErrNotValidZip; a read failure gives the system's error.
rt::Result<std::vector<CentralEntry>> ReadCentralDirectory(int fd);

}  // namespace brelmoth::archive
