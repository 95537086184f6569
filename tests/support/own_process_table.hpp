#pragma once
// A process table that sees only the processes one test started: those whose environment holds
// BRELM_APP_DATA_DIR=<the test's folder>. Tests running side by side never see (or end) each
// other's stand-ins.
#include <platform/process_table.hpp>

#include "proc_file.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::test {

class OwnProcessTable final : public platform::ProcessTable {
 public:
  OwnProcessTable(std::shared_ptr<platform::ProcessTable> base, std::string marker)
      : base_(std::move(base)), marker_("BRELM_APP_DATA_DIR=" + std::move(marker)) {}

  std::vector<platform::ProcessEntry> own_processes() const override {
    std::vector<platform::ProcessEntry> out;
    for (auto& e : base_->own_processes()) {
      if (ours(e.pid)) out.push_back(e);
    }
    return out;
  }
  std::optional<platform::ProcessEntry> own_process(std::uint32_t pid) const override {
    if (!ours(pid)) return std::nullopt;
    return base_->own_process(pid);
  }
  bool terminate_program(std::uint32_t pid, std::string_view program, int grace_ms) const override {
    return ours(pid) && base_->terminate_program(pid, program, grace_ms);
  }

 private:
  bool ours(std::uint32_t pid) const {
    const auto environ = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    std::string_view rest(environ);
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      if (rest.substr(0, end) == marker_) return true;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return false;
  }
  std::shared_ptr<platform::ProcessTable> base_;
  std::string marker_;
};

}  // namespace brelm::test
