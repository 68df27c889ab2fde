// The logger's guard for thread bodies and destructors.
#include "core/log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tq {
namespace {

TEST(RunLogged, LogsWhatTheBodyThrowsInsteadOfLettingItOut) {
  const struct {
    const char* name;
    void (*body)();
    const char* want;  // the end of the logged line ("" when nothing is logged)
  } kCases[] = {
      {"returns", [] {}, ""},
      {"throws an exception", [] { throw std::runtime_error("disk full"); }, "[job] step: disk full\n"},
      {"throws something else", [] { throw 7; }, "[job] step: unknown error\n"},
  };
  for (const auto& c : kCases) {
    ::testing::internal::CaptureStderr();
    RunLogged("[job] step", c.body);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (*c.want == '\0') {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_TRUE(log.size() >= std::string(c.want).size() &&
                  log.compare(log.size() - std::string(c.want).size(), std::string::npos, c.want) == 0)
          << c.name << ": " << log;
    }
  }
}

}  // namespace
}  // namespace tq
