// The one rule for which file of a package runs, and the one reader of package manifests.
#include <shared_types/package_manifest.hpp>

#include "../support/temp_dir.hpp"

#include <platform/own_file.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace brelm::shared_types {
namespace {

using platform::FileOrigin;
using platform::MemoryFileSystem;

TEST(PackageEntry, OneRuleForEveryManifest) {
  using Kind = EntryMiss::Kind;
  struct Row {
    const char* what;
    const char* manifest;
    const char* package;
    EntryFallback fallback;
    std::optional<std::string> entry;  // none: a miss of `miss`
    Kind miss = Kind::None;
  } rows[] = {
      {"bin as a text", R"({"bin":"cli.js"})", "tool", EntryFallback::none, "cli.js"},
      {"the command named like the package", R"({"bin":{"a":"a.js","tool":"t.js"}})", "tool", EntryFallback::none,
       "t.js"},
      {"no name matches: the first text by name", R"({"bin":{"b":"b.js","a":"a.js"}})", "tool", EntryFallback::none,
       "a.js"},
      {"a member that is no text is passed over", R"({"bin":{"a":5,"b":"b.js"}})", "tool", EntryFallback::none, "b.js"},
      {"scoped: the short name", R"({"bin":{"a":"a.js","x":"x.js"}})", "@scope/x", EntryFallback::none, "x.js"},
      {"scoped: the whole name first", R"({"bin":{"@scope/x":"s.js","x":"x.js"}})", "@scope/x", EntryFallback::none,
       "s.js"},
      {"scoped: the whole name is no text", R"({"bin":{"@scope/x":1,"x":"x.js"}})", "@scope/x", EntryFallback::none,
       "x.js"},
      {"main where it counts", R"({"main":"m.js"})", "tool", EntryFallback::main, "m.js"},
      {"main after a bin of no text", R"({"bin":{"a":5},"main":"m.js"})", "tool", EntryFallback::main, "m.js"},
      {"bin before main", R"({"bin":"b.js","main":"m.js"})", "tool", EntryFallback::main, "b.js"},
      {"main where it does not count", R"({"main":"m.js"})", "tool", EntryFallback::none, std::nullopt},
      {"no bin", R"({"name":"tool"})", "tool", EntryFallback::main, std::nullopt},
      {"bin a number", R"({"bin":5,"main":7})", "tool", EntryFallback::main, std::nullopt},
      {"bin a list", R"({"bin":["a.js"]})", "tool", EntryFallback::none, std::nullopt},
      {"bin an empty object", R"({"bin":{}})", "tool", EntryFallback::none, std::nullopt},
      {"inner steps that stay inside", R"({"bin":"./lib/../bin/cli.js"})", "tool", EntryFallback::none,
       "./lib/../bin/cli.js"},
      {"a step out", R"({"bin":"../../x.js"})", "tool", EntryFallback::none, std::nullopt, Kind::Outside},
      {"a step out after a step in", R"({"bin":"lib/../../x.js"})", "tool", EntryFallback::none, std::nullopt,
       Kind::Outside},
      {"a step out with backslashes", R"({"bin":"lib\\..\\..\\x.js"})", "tool", EntryFallback::none, std::nullopt,
       Kind::Outside},
      {"an absolute path", R"({"bin":"/usr/bin/x.js"})", "tool", EntryFallback::none, std::nullopt, Kind::Outside},
      {"a rooted Windows path", R"({"bin":"\\x.js"})", "tool", EntryFallback::none, std::nullopt, Kind::Outside},
      {"a drive", R"({"bin":"C:\\x.js"})", "tool", EntryFallback::none, std::nullopt, Kind::Outside},
      {"the package folder itself", R"({"bin":"lib/.."})", "tool", EntryFallback::none, std::nullopt, Kind::Outside},
      {"an empty text", R"({"bin":""})", "tool", EntryFallback::none, std::nullopt, Kind::Outside},
      {"the named command out, refused rather than passed over", R"({"bin":{"a":"a.js","tool":"../t.js"}})", "tool",
       EntryFallback::none, std::nullopt, Kind::Outside},
      {"main out", R"({"main":"../m.js"})", "tool", EntryFallback::main, std::nullopt, Kind::Outside},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto manifest = parse_package_manifest(row.manifest);
    ASSERT_TRUE(manifest.has_value());
    auto entry = package_entry(*manifest, row.package, row.fallback);
    if (row.entry) {
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(*entry, *row.entry);
    } else {
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error().kind, row.miss);
    }
  }
}

// The command npm links for a package is chosen by the entry's rule, but a command whose value is
// no text still counts, and only a plain file name is a command.
TEST(PackageEntry, TheCommandNpmLinksForThePackage) {
  struct Row {
    const char* what;
    const char* manifest;
    const char* package;
    std::optional<std::string> command;
  } rows[] = {
      {"bin as a text: the short name", R"({"bin":"cli.js"})", "@scope/tool", "tool"},
      {"the command named like the package", R"({"bin":{"a":"a.js","tool":"t.js"}})", "tool", "tool"},
      {"scoped: the whole name first", R"({"bin":{"@scope/x":"s.js","x":"x.js"}})", "@scope/x", std::nullopt},
      {"scoped: the short name", R"({"bin":{"a":"a.js","x":"x.js"}})", "@scope/x", "x"},
      {"no name matches: the first by name", R"({"bin":{"b":"b.js","a":"a.js"}})", "tool", "a"},
      {"a named command of no text still counts", R"({"bin":{"a":"a.js","tool":5}})", "tool", "tool"},
      {"the first by name, of no text too", R"({"bin":{"a":5,"b":"b.js"}})", "tool", "a"},
      {"no bin", R"({"main":"m.js"})", "tool", std::nullopt},
      {"a climbing name", R"({"bin":{"..":"x.js"}})", "tool", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto manifest = parse_package_manifest(row.manifest);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(package_command(*manifest, row.package), row.command);
  }
}

TEST(PackageManifest, ReadsTheFieldsWithinItsBound) {
  MemoryFileSystem fs;
  fs.add_file("/p/tool/package.json",
              R"({"name":"@s/tool","version":"1.2.3","main":7,"bin":{"b":"b.js","a":1},)"
              R"("dependencies":{"x":"1","y":"1"},"optionalDependencies":{"y":"1"}})");
  auto m = read_package_manifest(fs, "/p/tool", FileOrigin::User);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, "@s/tool");
  EXPECT_EQ(m->version, "1.2.3");
  EXPECT_EQ(m->main, std::nullopt) << "a member of another type counts as absent";
  EXPECT_EQ(m->bin, std::nullopt);
  using Commands = decltype(m->bin_commands);
  EXPECT_EQ(m->bin_commands, (Commands{{"a", std::nullopt}, {"b", "b.js"}}));
  EXPECT_EQ(m->required_dependencies, std::vector<std::string>{"x"});

  using Kind = ManifestError::Kind;
  fs.add_file("/p/list/package.json", "[1]");
  fs.add_file("/p/broken/package.json", "{");
  fs.add_file("/p/big/package.json", std::string(kMaxPackageManifestBytes + 1, ' '));
  fs.add_file("/p/edge/package.json", R"({"name":"e"})" + std::string(kMaxPackageManifestBytes - 12, ' '));
  fs.add_dir("/p/folder/package.json");
  EXPECT_EQ(read_package_manifest(fs, "/p/none", FileOrigin::User).error().kind, Kind::Absent);
  EXPECT_EQ(read_package_manifest(fs, "/p/list", FileOrigin::User).error().kind, Kind::NotObject);
  EXPECT_EQ(read_package_manifest(fs, "/p/broken", FileOrigin::User).error().kind, Kind::NotJson);
  EXPECT_EQ(read_package_manifest(fs, "/p/big", FileOrigin::User).error().kind, Kind::Unreadable);
  EXPECT_EQ(read_package_manifest(fs, "/p/folder", FileOrigin::User).error().kind, Kind::Unreadable);
  auto edge = read_package_manifest(fs, "/p/edge", FileOrigin::User);
  ASSERT_TRUE(edge.has_value()) << "the bound itself is taken";
  EXPECT_EQ(edge->name, "e");
}

// On the disk: an oversized manifest is refused by its size, and whose file it is decides
// whether a link in its place is followed.
TEST(PackageManifest, OnTheDiskTheOriginDecides) {
  test::TempDir dir;
  const auto& disk = platform::real_file_system();
  std::filesystem::create_directories(dir.path() / "big");
  ASSERT_TRUE(platform::replace_file(dir.path() / "big" / "package.json", std::string(kMaxPackageManifestBytes + 1, ' ')));
  auto big = read_package_manifest(disk, (dir.path() / "big").string(), FileOrigin::Own);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, ManifestError::Kind::Unreadable);

  std::filesystem::create_directories(dir.path() / "linked");
  ASSERT_TRUE(platform::replace_file(dir.path() / "target.json", R"({"bin":"cli.js"})"));
  std::filesystem::create_symlink(dir.path() / "target.json", dir.path() / "linked" / "package.json");
  EXPECT_TRUE(read_package_manifest(disk, (dir.path() / "linked").string(), FileOrigin::User).has_value());
  auto own = read_package_manifest(disk, (dir.path() / "linked").string(), FileOrigin::Own);
  ASSERT_FALSE(own.has_value()) << "a link in a folder of ours is refused";
  EXPECT_EQ(own.error().kind, ManifestError::Kind::Unreadable);
}

}  // namespace
}  // namespace brelm::shared_types
