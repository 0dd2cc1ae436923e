/*
 * Registers lambdas as will-terminate observers, fires the notice by hand and checks which of them
 * ran. The observer list is reached through free functions and is shared by the tests, so each one
 * removes what it added before its captured locals go out of scope.
 */
#include "platform/will_terminate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::platform {
namespace {

TEST(WillTerminateTest, CallsObserversInOrderUntilRemoved) {
  std::vector<std::string> seen;
  auto first = addWillTerminateObserver([&] { seen.push_back("first"); });
  auto second = addWillTerminateObserver([&] { seen.push_back("second"); });
  fireWillTerminate();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));

  removeWillTerminateObserver(first);
  seen.clear();
  fireWillTerminate();
  EXPECT_EQ(seen, (std::vector<std::string>{"second"}));

  removeWillTerminateObserver(second);
  removeWillTerminateObserver(second);  // removing twice is harmless
  seen.clear();
  fireWillTerminate();
  EXPECT_TRUE(seen.empty());
}

TEST(WillTerminateTest, ObserverMayRemoveItselfWhileCalled) {
  int calls = 0;
  // Declared before the registration so the lambda can capture it by reference and read the value
  // assigned afterwards.
  WillTerminateToken token = 0;
  token = addWillTerminateObserver([&] {
    ++calls;
    removeWillTerminateObserver(token);
  });
  fireWillTerminate();
  fireWillTerminate();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quorvel::platform
