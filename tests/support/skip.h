// Skipping a test that cannot run here, for a reason outside the project: a
// checker that is not installed, a privilege the machine lacks.
//
// CI installs every checker and runs as root, so there a skip means a check
// that did not happen: under CI=true the same statement fails the test.
#pragma once

#include <gtest/gtest.h>

#include "in_ci.h"

// Use as GTEST_SKIP(): ASFTEST_SKIP() << "why";
#define ASFTEST_SKIP()                                                                  \
  return ::testing::internal::AssertHelper(                                             \
             ::asftest::InCi() ? ::testing::TestPartResult::kFatalFailure               \
                               : ::testing::TestPartResult::kSkip,                      \
             __FILE__, __LINE__,                                                        \
             ::asftest::InCi() ? "skipped under CI=true, where nothing may be skipped:" \
                               : "") = ::testing::Message()
