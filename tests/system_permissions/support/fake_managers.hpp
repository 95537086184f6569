/*
 * Test managers whose cycles count how many times statuses were checked, so tests can wait for a
 * number of polling cycles. ScriptedManager answers a fixed script, one step per check_permissions
 * call. LiveManager answers whatever the test last set. Both share fixed answers for the request
 * and settings calls.
 */
#pragma once
// Permission managers for monitor tests: one that answers a script cycle by cycle, and one whose
// states the test changes at any moment.
#include <system_permissions/manager.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace brelm::system_permissions::test {

class ManagerBase : public PermissionManager {
 public:
  // A single check goes through check_permissions, so it also advances the script and counts as
  // one cycle.
  boost::asio::awaitable<PermissionState> check_permission(PermissionKind kind) override {
    std::vector<PermissionKind> kinds;
    kinds.push_back(kind);
    auto states = co_await check_permissions(std::move(kinds));
    co_return states.front();
  }
  boost::asio::awaitable<RequestResult> request_permission(PermissionKind kind, RequestOptions) override {
    co_return RequestResult{kind, false, PermissionStatus::Denied, std::nullopt, std::nullopt};
  }
  boost::asio::awaitable<std::vector<RequestResult>> request_permissions(std::vector<PermissionKind>,
                                                                         RequestOptions) override {
    co_return std::vector<RequestResult>{};
  }
  boost::asio::awaitable<std::expected<void, PermissionError>> open_permission_settings(
      PermissionKind) override {
    co_return std::expected<void, PermissionError>{};
  }
  // Tests poll this value from their own thread while the monitor's loop advances it, hence the
  // atomic counter.
  int cycles() const { return cycles_.load(); }

 protected:
  std::atomic<int> cycles_{0};
};

// Cycle i (counting every check_permissions call) answers script[i]; the last step repeats.
class ScriptedManager final : public ManagerBase {
 public:
  explicit ScriptedManager(std::vector<std::vector<PermissionState>> script) : script_(std::move(script)) {}
  boost::asio::awaitable<std::vector<PermissionKind>> supported_permissions() override {
    std::vector<PermissionKind> kinds;
    // Reports the kinds of the step the next check will answer, without consuming it.
    for (const auto& s : step(cycles_.load())) kinds.push_back(s.permission);
    co_return kinds;
  }
  boost::asio::awaitable<std::vector<PermissionState>> check_permissions(std::vector<PermissionKind>) override {
    co_return step(cycles_.fetch_add(1));
  }

 private:
  // Clamps the index to the last step, so a script of three steps answers step 2 for i = 5. The
  // script must hold at least one step.
  const std::vector<PermissionState>& step(int i) const {
    return script_[std::min(static_cast<std::size_t>(i), script_.size() - 1)];
  }
  std::vector<std::vector<PermissionState>> script_;
};

// Answers the states last set; every kind set is supported, in kind order.
class LiveManager final : public ManagerBase {
 public:
  void set(PermissionKind kind, PermissionStatus status, bool can_request = true) {
    std::lock_guard lock(mu_);
    states_[kind] = PermissionState{kind, status, can_request, std::nullopt};
  }
  boost::asio::awaitable<std::vector<PermissionKind>> supported_permissions() override {
    std::lock_guard lock(mu_);
    std::vector<PermissionKind> kinds;
    for (const auto& [k, s] : states_) kinds.push_back(k);
    co_return kinds;
  }
  boost::asio::awaitable<std::vector<PermissionState>> check_permissions(
      std::vector<PermissionKind> kinds) override {
    std::vector<PermissionState> out;
    {
      std::lock_guard lock(mu_);
      // at() throws for a kind never set, so a test must set every kind before the monitor checks
      // it.
      for (auto k : kinds) out.push_back(states_.at(k));
    }
    // The count rises only after the states are read, so a test that sees n cycles knows n checks
    // have finished reading.
    ++cycles_;
    co_return out;
  }

 private:
  std::mutex mu_;
  std::map<PermissionKind, PermissionState> states_;
};

}  // namespace brelm::system_permissions::test
