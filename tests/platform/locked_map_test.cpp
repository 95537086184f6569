/*
 * Tests LockedMap, a string-keyed map: insert hands back the value it replaced, get and erase
 * report a missing key, and four threads writing distinct keys at once leave exactly the keys none
 * of them erased.
 */
#include <platform/locked_map.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using brelm::platform::LockedMap;

TEST(LockedMap, InsertReplacesAndHandsBackTheReplacedValue) {
  LockedMap<std::string> map;
  EXPECT_EQ(map.insert("p", "a"), std::nullopt);
  EXPECT_EQ(map.insert("p", "b"), "a");
  EXPECT_EQ(map.get("p"), "b");
  EXPECT_EQ(map.get("q"), std::nullopt);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.erase("p"));
  EXPECT_FALSE(map.erase("p"));
  EXPECT_EQ(map.size(), 0u);
}

TEST(LockedMap, WritersOnSeveralThreadsLoseNothing) {
  LockedMap<int> map;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&map, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        map.insert(key, i);
        (void)map.get(key);
        // Odd i are erased, so each thread keeps its 100 even keys; the thread prefix keeps the
        // keys of different threads apart.
        if (i % 2) map.erase(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(map.size(), 4u * 100u);
}

}  // namespace
