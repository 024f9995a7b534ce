// Whether the tests run under CI=true: there every checker is installed,
// the tests run as root and the sample folder is beside the project, so
// nothing may be skipped or left out.
#pragma once

#include <cstdlib>
#include <string_view>

namespace asftest {

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace asftest
