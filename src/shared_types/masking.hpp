#pragma once
// Keeping secrets out of log lines.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::shared_types {

// The system's mask: the first four and last four characters around "****"; "****" alone for a
// value of eight characters or fewer. Characters are UTF-8 code points, so a character is never cut.
std::string mask_secret(std::string_view value);

// A name that holds key, secret, token, password or auth, in any case.
bool is_secret_key(std::string_view name);

// Credentials inside a URL: the user-info part ("user:pass@") becomes "****@", and query parameters
// whose name looks secret get their value masked. Text that is not a URL comes back unchanged.
std::string mask_url_credentials(std::string_view text);

// The log form of one environment (or metadata) entry: masked when the name looks secret,
// otherwise with URL credentials masked.
std::string mask_env_value(std::string_view name, std::string_view value);

// A copy of the map with every value passed through mask_env_value.
std::map<std::string, std::string> mask_env_map(const std::map<std::string, std::string>& env);

// The log form of a command line's arguments: "--name=value" and the argument after a "--name"
// flag are masked when the name looks secret; URL credentials are masked in every argument.
std::vector<std::string> mask_args(const std::vector<std::string>& args);

}  // namespace brelm::shared_types
