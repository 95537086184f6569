#pragma once
// Polling for tests: wait (generously) until a condition holds, never on tight timing. `every` is
// the pause between looks: longer for a condition that is costly to ask (a WebDriver round trip).
#include <chrono>
#include <thread>

namespace brelm::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace brelm::test
