#include <platform/command_line.hpp>

#include <algorithm>

namespace brelm::platform {

std::expected<std::vector<GivenOption>, std::string> read_options(std::span<const std::string> args,
                                                                  std::span<const OptionSpec> specs) {
  std::vector<GivenOption> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> joined;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      joined = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto spec = std::ranges::find_if(specs, [&](const OptionSpec& s) {
      return arg == s.name || (!s.short_name.empty() && arg == s.short_name);
    });
    if (spec == specs.end()) return std::unexpected("unknown option: " + args[i]);
    GivenOption given{spec->name, std::nullopt};
    if (!spec->takes_value) {
      if (joined) return std::unexpected(std::string(spec->name) + " takes no value");
    } else if (joined) {
      if (joined->empty()) return std::unexpected(std::string(spec->name) + " needs a value");
      given.value = std::string(*joined);
    } else if (i + 1 < args.size()) {
      given.value = args[++i];
    } else {
      return std::unexpected(std::string(spec->name) + " needs a value");
    }
    out.push_back(std::move(given));
  }
  return out;
}

}  // namespace brelm::platform
