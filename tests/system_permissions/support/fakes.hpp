#pragma once
// Fakes and a runner shared by the permission tests.
#include <system_permissions/manager.hpp>
#include <system_permissions/system_facilities.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brelm::system_permissions::test {

// Runs one coroutine to its end on a private io_context on this thread.
template <class T>
T run_here(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

// An io_context served by two threads for the whole test, so that tasks run concurrently with
// the test body; block_on waits for one coroutine's result.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()) {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T block_on(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(a), boost::asio::use_future).get();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread threads_[2];
};

// System facilities whose answers the test sets; records what was shown.
class FakeFacilities final : public SystemFacilities {
 public:
  bool is_elevated() override {
    std::lock_guard lock(mu);
    return elevated;
  }
  bool consent_store_allows(std::string_view name) override {
    std::lock_guard lock(mu);
    return allowed.contains(std::string(name));
  }
  std::string consent_location(std::string_view name) override { return "/consent/" + std::string(name); }
  std::expected<void, std::string> open_settings_page(boost::asio::any_io_executor,
                                                      std::string_view page) override {
    std::lock_guard lock(mu);
    pages.emplace_back(page);
    if (open_fails) return std::unexpected("settings program missing");
    return {};
  }
  std::expected<void, std::string> prompt_elevation(boost::asio::any_io_executor) override {
    std::lock_guard lock(mu);
    ++prompts;
    if (open_fails) return std::unexpected("pkexec missing");
    return {};
  }

  std::mutex mu;
  bool elevated = false;
  std::set<std::string> allowed;
  bool open_fails = false;
  std::vector<std::string> pages;
  int prompts = 0;
};

}  // namespace brelm::system_permissions::test
