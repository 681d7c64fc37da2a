// Test support: makes the secure random source fail while an object of this type lives.
// Process-wide: not for tests that run other threads drawing random bytes meanwhile.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED  // the method hook is the only way to make the source fail
#include <openssl/rand.h>

namespace brelmoth::rt::testing {

class FailingRandomSource {
 public:
  FailingRandomSource() : previous_(RAND_get_rand_method()) { RAND_set_rand_method(&kFailing); }
  ~FailingRandomSource() { RAND_set_rand_method(previous_); }
  FailingRandomSource(const FailingRandomSource&) = delete;
  FailingRandomSource& operator=(const FailingRandomSource&) = delete;

 private:
  static int fail(unsigned char*, int) { return 0; }
  static int status() { return 0; }
  static constexpr RAND_METHOD kFailing = {nullptr, fail, nullptr, nullptr, fail, status};
  const RAND_METHOD* previous_;
};

}  // namespace brelmoth::rt::testing
