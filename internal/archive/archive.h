// Module archive: entries, names and extraction; selection and collectors.
//
// Every name crossing this module is a relative "/" path below a project directory. See each
// header for its contract:
//   entry.h            Entry, FileMode, Reader, OpenFunc, WalkFunc, TrackedSet, fixed errors
//   names.h            CleanName, SafeLinkTarget, LinkGuard
//   zip_reader.h       ReadZip
//   dir_sink.h         DirSink (extraction below a host directory)
//   walk_dir.h         WalkDir (walk of a host directory)
//   host_fs.h          openNoFollow and host file modes
//   selector.h         Selector, NewSelector
//   collector.h        Collector, Output, ArtifactFilename, fixed errors
//   zip_collector.h    ZipCollector
//   report_collector.h ReportCollector
//   dispatch.h         Dispatch
#pragma once

#include "internal/archive/collector.h"
#include "internal/archive/dir_sink.h"
#include "internal/archive/dispatch.h"
#include "internal/archive/entry.h"
#include "internal/archive/names.h"
#include "internal/archive/report_collector.h"
#include "internal/archive/selector.h"
#include "internal/archive/walk_dir.h"
#include "internal/archive/zip_collector.h"
#include "internal/archive/zip_reader.h"
