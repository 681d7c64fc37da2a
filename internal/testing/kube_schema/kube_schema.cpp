/*
 * Hands the objects to a Node script as one JSON array in a temporary file and turns its exit
 * status and output into a report. Each failure along the way returns text, so an empty result
 * means the script ran and exited with 0.
 */
#include "internal/testing/kube_schema/kube_schema.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/rt/tempfile.h"

namespace brelmoth::testing {

std::string KubeSchemaErrors(const std::vector<std::string>& objects) {
  const std::filesystem::path dir = BRELMOTH_KUBE_SCHEMA_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "kubernetes-models")) {
    return "kubernetes-models is not installed: run npm ci in " + dir.string();
  }
  auto tmp = rt::MkdirTemp(std::filesystem::temp_directory_path().string(), "kube-schema-");
  if (!tmp) return "cannot make a temporary folder: " + tmp.error().Message();
  const std::string input = *tmp + "/objects.json";
  {
    // The inner scope closes and flushes the file before node reads it.
    std::ofstream out(input);
    out << "[";
    for (size_t i = 0; i < objects.size(); ++i) out << (i ? "," : "") << objects[i];
    out << "]";
  }
  const std::string command =
      "node '" + (dir / "validate.mjs").string() + "' '" + input + "' 2>&1";
  std::string report;
  // Stays at -1 if popen fails, which leads to the "could not run" answer below.
  int status = -1;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) report.append(buf, n);
    status = pclose(pipe);
  }
  std::filesystem::remove_all(*tmp);
  if (status == 0) return "";
  return report.empty() ? "the schema checker could not run" : report;
}

}  // namespace brelmoth::testing
