// Dispatch: feeds the collectors of one stage from one walk.
#pragma once

#include <string_view>
#include <vector>

#include "internal/archive/collector.h"
#include "internal/archive/entry.h"
#include "internal/archive/zip_reader.h"

namespace brelmoth::archive {

// MayDescend and Visit are the descend test and the WalkFunc handed to an executor's Walk.
// Each wanted file is opened before any archive takes its header and read once, its content
// fanned out to every collector that wants it. A collector with a sticky error drops out.
// Problems of one entry go to Warn; a failed read of wanted content stops the walk. The
// collectors are not owned and must outlive the walk.
struct Dispatch {
  std::vector<Collector*> Collectors;  // in the job runner's order
  WarnFunc Warn;                       // may be empty

  bool MayDescend(std::string_view dir) const;
  rt::Error Visit(const Entry& entry, const OpenFunc& open);
};

}  // namespace brelmoth::archive
