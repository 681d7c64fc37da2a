// Helpers for the test bed's own tests: a plain libcurl client and a kubectl runner, both
// outside this project's client code so that they check the fake independently.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/testing/kube/fake_kube_server.h"

namespace brelmoth::testing::kube {

struct Answer {
  long status = 0;
  std::string body;
  nlohmann::json json;  // the body parsed, or discarded
};

// One request to the fake with `token` (the admin's when empty).
Answer Call(FakeKubeServer& server, const std::string& method, const std::string& path,
            const std::string& body = "", const std::string& content_type = "application/json",
            const std::string& token = "");

// A GET whose body is handed to `on_body` piece by piece as it arrives (log streams).
Answer Stream(FakeKubeServer& server, const std::string& path,
              const std::function<void(const std::string& so_far)>& on_body);

struct KubectlRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs /usr/bin/kubectl with `args` (each one word, quoted for the shell here) against a
// kubeconfig, `input` on its standard input and `env` (NAME=value words) added.
KubectlRun Kubectl(const std::string& kubeconfig, const std::vector<std::string>& args,
                   const std::string& input = "", const std::vector<std::string>& env = {});

// Checks `object` against the OpenAPI schema of its kind (schema/validate_kind.js, from the
// npm package kubernetes-models, installed with `npm ci` on first use). Empty when valid;
// otherwise the errors.
std::string SchemaErrors(const nlohmann::json& object);

}  // namespace brelmoth::testing::kube
