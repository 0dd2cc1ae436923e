#include "platform/will_terminate.h"

#include <map>
#include <mutex>
#include <vector>

namespace quorvel::platform {

namespace {

struct Observers {
  std::mutex mutex;
  WillTerminateToken next = 1;
  std::map<WillTerminateToken, std::function<void()>> byToken;  // tokens grow, so map order = added order
};

Observers& observers() {
  static auto* state = new Observers;  // never destroyed: observers may be removed during exit
  return *state;
}

}  // namespace

WillTerminateToken addWillTerminateObserver(std::function<void()> observer) {
  auto& state = observers();
  std::lock_guard guard(state.mutex);
  WillTerminateToken token = state.next++;
  state.byToken.emplace(token, std::move(observer));
  return token;
}

void removeWillTerminateObserver(WillTerminateToken token) {
  auto& state = observers();
  std::lock_guard guard(state.mutex);
  state.byToken.erase(token);
}

void fireWillTerminate() {
  std::vector<std::function<void()>> toCall;
  {
    auto& state = observers();
    std::lock_guard guard(state.mutex);
    for (auto& [token, observer] : state.byToken) toCall.push_back(observer);
  }
  // Called without the lock, so an observer may add or remove observers.
  for (auto& observer : toCall) observer();
}

}  // namespace quorvel::platform
