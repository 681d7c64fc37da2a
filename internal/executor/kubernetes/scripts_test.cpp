#include "internal/executor/kubernetes/scripts.h"

#include <gtest/gtest.h>

namespace brelmoth::executor::kubernetes {
namespace {

TEST(ScriptsTest, HelperScript) {
  EXPECT_EQ(helperScript(),
            "\nwhile [ ! -f '/vorlank/control/stop' ]; do\n  sleep 1\ndone\nexit 0\n");
}

TEST(ScriptsTest, PrepareScriptQuotesEachValueOnce) {
  EXPECT_EQ(prepareScript("/builds", "/builds/t/0/g/it's", "/cache"),
            "\nset -e\n"
            "mkdir -p '/builds/t/0/g/it'\"'\"'s' '/cache' '/vorlank/control' '/vorlank/secrets' "
            "'/vorlank/status'\n"
            "chmod 0777 '/builds' '/builds/t/0/g/it'\"'\"'s' '/cache' '/vorlank/status' "
            "2>/dev/null || true\n"
            "chmod 0755 '/vorlank/control' '/vorlank/secrets' 2>/dev/null || true\n");
  // A value holding a placeholder is not searched again.
  EXPECT_EQ(prepareScript("/b", "/p@CACHE@", "/c").substr(0, 33),
            "\nset -e\nmkdir -p '/p@CACHE@' '/c'");
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
