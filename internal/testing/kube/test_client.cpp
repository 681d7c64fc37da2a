/*
 * Drives the fake API server from outside, either with a single libcurl request or by running the
 * kubectl binary through the shell. Call returns status, raw body and parsed JSON together.
 * Kubectl passes input and output through temporary files that share a random name, and removes
 * them before it returns.
 */
#include "internal/testing/kube/test_client.h"

#include <curl/curl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/rt/crypto.h"

namespace brelmoth::testing::kube {
namespace {

// libcurl treats any count other than the bytes offered as an error and aborts the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Inside single quotes the shell leaves everything but the quote itself alone, so that one is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Answer Call(FakeKubeServer& server, const std::string& method, const std::string& path,
            const std::string& body, const std::string& content_type, const std::string& token) {
  Answer a;
  CURL* curl = curl_easy_init();
  std::string auth = "Authorization: Bearer " + (token.empty() ? server.AdminToken() : token);
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
  std::string url = server.URL() + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Ignores proxy settings from the environment, so the request goes straight to the fake.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, server.CAFile().c_str());
  if (!body.empty()) {
    // libcurl does not copy this buffer, so `body` must outlive the transfer. The explicit size
    // lets it hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  // On a transport failure the status stays 0, which no HTTP answer has.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
  // throw.
  a.json = nlohmann::json::parse(a.body, nullptr, false);
  return a;
}

KubectlRun Kubectl(const std::string& kubeconfig, const std::vector<std::string>& args,
                   const std::string& input, const std::vector<std::string>& env) {
  std::string base =
      (std::filesystem::temp_directory_path() / ("kubectl-" + rt::RandomHex(6).value())).string();
  // The temporary stream closes at the end of this statement, so the input is on disk before the
  // shell opens it.
  std::ofstream(base + ".in") << input;
  std::string cmd = "env";
  for (const auto& e : env) cmd += " " + shellQuote(e);
  std::filesystem::create_directory(base + ".home");
  // These come after the caller's words, and env lets the last assignment win, so `env` cannot
  // replace them. The fresh HOME keeps the user's own kubectl files out of the run.
  cmd += " KUBECONFIG=" + shellQuote(kubeconfig) + " HOME=" + base + ".home /usr/bin/kubectl";
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " <" + base + ".in >" + base + ".out 2>" + base + ".err";
  int status = std::system(cmd.c_str());
  KubectlRun run;
  // A run that did not exit normally, such as one ended by a signal, is reported as -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readFile(base + ".out");
  run.err = readFile(base + ".err");
  for (const char* ext : {".in", ".out", ".err", ".home"}) std::filesystem::remove_all(base + ext);
  return run;
}

}  // namespace brelmoth::testing::kube
