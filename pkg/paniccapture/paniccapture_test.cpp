/*
 * Checks what is logged and returned when a task throws, with and without a capture hook, and when
 * it does not throw. Each case reads the lines gathered by the fixture's log capture, joining
 * background tasks first so that their output is complete.
 */
#include "pkg/paniccapture/paniccapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "pkg/logging/logging.h"
#include "pkg/logging/testing.h"

namespace orvalo::paniccapture {
namespace {

class Recover : public ::testing::Test {
 protected:
  void TearDown() override {
    // A hook set by a test may refer to that test's locals, so it must not outlive the test.
    SetCapture(nullptr);
    SetReporter(nullptr);
  }
  logging::Capture logs;
};

TEST_F(Recover, ExceptionEndsOnlyTheTaskAndIsLoggedWithItsStack) {
  std::atomic<bool> other_ran{false};
  Task failing = Go("failing", [] { throw std::runtime_error("bad thing"); });
  failing.Join();
  Task other = Go("other", [&] { other_ran = true; });
  other.Join();
  EXPECT_TRUE(other_ran);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=error msg=\"recovered from panic: bad thing\" task=failing"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=error"), std::string::npos);
}

TEST_F(Recover, WithCrashReportingTheEventIdIsWritten) {
  std::string reported;
  SetCapture([&](const std::string& task, const std::string& what, const std::string& stack) {
    reported = task + ":" + what;
    EXPECT_FALSE(stack.empty());
    return std::string("abc123");
  });
  // An int is not a std::exception, so the text falls back to the fixed wording.
  EXPECT_FALSE(RunWithRecover("job", [] { throw 42; }));
  EXPECT_EQ(reported, "job:unknown exception");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 makes this a prefix test; the stack that follows varies.
  EXPECT_EQ(lines[0].rfind("\n\nrecovered from panic (error ID: abc123): unknown exception\n\n", 0), 0u) << lines[0];
}

TEST_F(Recover, ReturnsTrueWhenNothingThrows) {
  EXPECT_TRUE(RunWithRecover([] {}));
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace orvalo::paniccapture
