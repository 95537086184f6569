#pragma once
// The programs' command lines, read one way: "--opt value" and "--opt=value" alike, a missing value
// named, an option the program does not declare refused.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::platform {

struct OptionSpec {
  std::string_view name;             // "--port"
  std::string_view short_name = {};  // "-p", or empty
  bool takes_value = false;
};

struct GivenOption {
  std::string_view name;  // the declared long name, also when the short one was given
  std::optional<std::string> value;
};

// The options of `args` (the arguments after the program's name) in their order. The errors are
// the line the program prints: "--port needs a value" (also for "--port=", and for "--port" followed
// by another declared option), "--minimized takes no value", "unknown option: --x" (also for any
// argument that is no option).
std::expected<std::vector<GivenOption>, std::string> read_options(std::span<const std::string> args,
                                                                  std::span<const OptionSpec> specs);

}  // namespace brelm::platform
