#include "internal/job/uploader.h"

namespace brelmoth::job {

std::unique_ptr<Uploader> NewTraceUploader(UploaderConfig) { return nullptr; }

}  // namespace brelmoth::job
