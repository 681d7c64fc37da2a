// Test support: makes the secure random source fail while an object of this type lives.
// Process-wide: not for tests that run other threads drawing random bytes meanwhile.
#pragma once

#include "internal/rt/crypto.h"

namespace brelmoth::rt::testing {

class FailingRandomSource {
 public:
  FailingRandomSource() { internal::random_source_fails.store(true); }
  ~FailingRandomSource() { internal::random_source_fails.store(false); }
  FailingRandomSource(const FailingRandomSource&) = delete;
  FailingRandomSource& operator=(const FailingRandomSource&) = delete;
};

}  // namespace brelmoth::rt::testing
