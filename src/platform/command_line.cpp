/*
 * Turns a program's arguments into its declared options, in their order, matching each argument
 * against the specs by long or short name. A value is taken after '=' or from the next argument.
 * names_option keeps an option that takes a value from taking a following declared option as that
 * value. read_options stops at the first error and returns its message.
 */
#include <platform/command_line.hpp>

#include <algorithm>

namespace brelm::platform {

namespace {

// Whether `arg` is one of the declared options (also in its "--opt=value" form): then it is no
// value of the option before it, which was given none ("--port --projects-dir DIR").
bool names_option(std::string_view arg, std::span<const OptionSpec> specs) {
  // Only a long option is cut at '=': "--projects-dir=/x" is checked as "--projects-dir", while
  // "-p=3" is compared whole.
  if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) arg = arg.substr(0, eq);
  return std::ranges::any_of(specs, [&](const OptionSpec& s) {
    return arg == s.name || (!s.short_name.empty() && arg == s.short_name);
  });
}

}  // namespace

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
    // The message quotes the argument as given, so "--x=1" is reported as "unknown option: --x=1".
    if (spec == specs.end()) return std::unexpected("unknown option: " + args[i]);
    GivenOption given{spec->name, std::nullopt};
    if (!spec->takes_value) {
      if (joined) return std::unexpected(std::string(spec->name) + " takes no value");
    } else if (joined) {
      if (joined->empty()) return std::unexpected(std::string(spec->name) + " needs a value");
      given.value = std::string(*joined);
    } else if (i + 1 < args.size() && !names_option(args[i + 1], specs)) {
      given.value = args[++i];
    } else {
      return std::unexpected(std::string(spec->name) + " needs a value");
    }
    out.push_back(std::move(given));
  }
  return out;
}

}  // namespace brelm::platform
