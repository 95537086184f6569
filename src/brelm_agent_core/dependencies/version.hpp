#pragma once
// Version texts as tools print them, and their comparison. Missing parts count as zero, so "2.20"
// equals "2.20.0" and is below "2.20.1".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

// The pieces of `text` split at '.' that are unsigned 32-bit decimal numbers, in order; other
// pieces are skipped ("2.43.0.windows.1" gives 2, 43, 0, 1).
std::vector<std::uint32_t> numeric_parts(std::string_view text);

// Compares two lists of numbers, the shorter padded with zeros: <0, 0 or >0.
int compare_parts(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// A release version: up to three numbers (missing ones are zero), an optional pre-release tag.
struct ReleaseVersion {
  std::vector<std::uint32_t> parts;  // always three numbers
  std::string pre_release;           // empty for a release
  std::string text;                  // as given
};

// Reads "22.14.0", "v22.14.0", "3.8", "3.13.0rc1", "1.2.3-beta.1+build": one to three numbers
// separated by '.', then an optional pre-release (after '-', or letters glued to the last
// number) and build part. Nothing when the text does not start with a number.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// A strict semantic version: exactly MAJOR.MINOR.PATCH, then an optional "-pre" and "+build".
std::optional<ReleaseVersion> parse_semver(std::string_view text);

// Precedence: numbers first, then a pre-release orders below its release; two pre-release tags
// compare by their dot-separated identifiers (numbers numerically, below words).
int compare_release(const ReleaseVersion& a, const ReleaseVersion& b);

// major.minor.patch compared in order; malformed parts read as 0 ("v22" is 0, "3rc1" patch is 3).
bool version_at_least(std::string_view version, std::string_view minimum);

// The tokens of `s` (maximal runs of non-white-space characters).
std::vector<std::string_view> tokens(std::string_view s);

// What version probes print, read the one way for each tool. (npm's "name@version" install line is
// read below this floor, by agent_config::version_from_npm_install_output.)
// "node --version": the trimmed text without its leading 'v's ("v22.14.0\n" gives "22.14.0").
std::string node_version_from_output(std::string_view output);
// "uv --version" ("uv 0.5.11 (abc 2024-12-01)"): the second word; none without one.
std::optional<std::string> uv_version_from_output(std::string_view output);
// Any tool's "-V" or "--version": the first word that starts with a digit, or with 'v's and then a
// digit (those 'v's taken off: "v22.14.0" gives "22.14.0", "version" is no version); the whole
// trimmed text when no word looks like one; none for empty output.
std::optional<std::string> first_version_word(std::string_view output);

}  // namespace brelm::brelm_agent_core::dependencies
