#pragma once
// Captures the default logger's output for one test: every line as "<level> <message>" by
// default, or in the pattern given.

#include <platform/log_target.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::test {

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace, const std::string& pattern = "%l %v")
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16384)), old_(spdlog::default_logger()), level_(level) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(level);
    logger->set_pattern(pattern);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }
  // Captures the lines of a target's logger too, in their place among the default logger's (the
  // pattern's "%n" tells them apart). That logger keeps the outputs it was made with (this
  // capture's, when it is made now), so the capture joins them, before anything logs there, and
  // stays: its writers on other threads may still log after the test.
  void include_target(std::string_view target) {
    auto logger = platform::target_logger(target);
    auto& sinks = logger->sinks();
    if (std::find(sinks.begin(), sinks.end(), sink_) == sinks.end()) sinks.push_back(sink_);
    logger->set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines without their line ends.
  std::vector<std::string> lines() const {
    auto all = sink_->last_formatted();
    for (auto& l : all) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return all;
  }
  // Everything captured, each line with its line end.
  std::string text() const {
    std::string out;
    for (auto& l : sink_->last_formatted()) out += l;
    return out;
  }
  // Lines holding `needle`.
  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    for (auto& l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // Index of the first line holding `needle`, or -1.
  long index_of(const std::string& needle) const {
    auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(needle) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> old_;
  spdlog::level::level_enum level_;
};

}  // namespace brelm::test
