// Unpacking release archives: content-based format recognition, the top folder stripped, and
// refusal of entries that would land outside the target.
#include "../support/dependency_installs.hpp"
#include "../support/test_role.hpp"

#include <brelm_agent_core/dependencies/archive_extract.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <iostream>
#include <random>

namespace brelm::brelm_agent_core::dependencies {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntrySpec;
using test::ArchiveKind;

// One top folder "node-v1/" holding an executable file, a relative symlink, a hard link and a
// README; each test that extracts it expects the top folder stripped, so "node-v1/bin/node" lands
// at out/bin/node.
std::vector<ArchiveEntrySpec> node_like_entries() {
  return {
      test::dir_entry("node-v1/"),
      test::dir_entry("node-v1/bin/"),
      test::file_entry("node-v1/bin/node", "#!/bin/sh\necho v1\n", 0755),
      test::symlink_entry("node-v1/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"),
      // No folder entries for lib/...: parents are made as needed.
      test::file_entry("node-v1/lib/node_modules/npm/bin/npm-cli.js", "// npm\n", 0755),
      test::hardlink_entry("node-v1/bin/node-copy", "node-v1/bin/node"),
      test::file_entry("node-v1/README.md", "readme"),
  };
}

// Bytes that do not compress.
std::string noise(std::size_t n) {
  // The fixed seed gives the same bytes in every run.
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A full disk (a small tmpfs) or a file size limit while a file is unpacked: the archive library
// calls the short write a warning, and the extraction fails all the same, with the cause.
TEST(ArchiveExtract, AShortWriteFailsTheExtractionWithItsCause) {
  test::TempDir dir;
  const fs::path archive = dir / "release.tar";
  // big.bin is 4 MiB (4 << 20), four times the 1 MiB limit the role sets, so whichever limit
  // holds, its write comes short; both expected causes name big.bin and not after.txt, which
  // follows it.
  test::write_archive(archive, ArchiveKind::Tar,
                      {test::dir_entry("node-v1/"), test::file_entry("node-v1/bin/node", "#!/bin/sh\necho v1\n", 0755),
                       test::file_entry("node-v1/lib/big.bin", noise(4 << 20)),
                       test::file_entry("node-v1/lib/after.txt", "after")});
  struct Case {
    const char* what;  // the limit, as the role below knows it
    std::string cause;
  };
  // Each cause is the error's message; the role reports "Io|" plus it, so one string comparison
  // checks both the kind and the text.
  const Case cases[] = {
      {"full disk", "IO 错误: 磁盘空间不足：Write failed (node-v1/lib/big.bin): No space left on device"},
      {"file size limit", "IO 错误: Write failed (node-v1/lib/big.bin): File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case unpacks into its own folder named after its limit, so the tmpfs case and the size
    // limit case share no files.
    const fs::path target = dir / c.what;
    fs::create_directories(target);
    std::map<std::string, std::string> vars{{"ARCHIVE", archive.string()}, {"TARGET", target.string()}, {"LIMIT", c.what}};
    // MOUNTS is set only for the case that mounts a tmpfs.
    if (c.what == std::string("full disk")) vars["MOUNTS"] = "1";
    const std::string got = test::run_role("ArchiveExtract.ExtractsUnderALimitForAnotherTestRole", vars);
    // The role answers this when it could not set its limit; the case is reported skipped and the
    // loop goes on instead of failing.
    if (got == "<no limit here>") {
      std::cout << "[ SKIPPED  ] " << c.what << ": the machine allows no mount namespace" << std::endl;
      continue;
    }
    EXPECT_EQ(got, "Io|" + c.cause);
  }
}

// The role the test above starts: the limit holds for its whole process (a fork of a test process
// with threads may make nothing but system calls), a small file system in a mount namespace of its
// own or a file size limit.
TEST(ArchiveExtract, ExtractsUnderALimitForAnotherTestRole) {
  const auto limit = test::role_var("LIMIT");
  // LIMIT is set only by the starting test, so when the suite runs this test directly it skips.
  if (!limit) GTEST_SKIP() << "run by another test only";
  const fs::path target = *test::role_var("TARGET");
  bool limited = false;
  if (*limit == "full disk") {
    limited = test::mount_small_tmpfs_for_process(target, 1 << 20);
  } else {
    // A write past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; with the
    // signal ignored the write fails with EFBIG instead, the "File too large" in the expected
    // cause.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both 1 MiB.
    const rlimit one_mib{1 << 20, 1 << 20};
    limited = ::setrlimit(RLIMIT_FSIZE, &one_mib) == 0;
  }
  if (!limited) return test::report_to_starter("<no limit here>");
  auto r = extract_node_archive(*test::role_var("ARCHIVE"), target);
  if (r) return test::report_to_starter("<extracted>");
  // The kind is folded to "Io" or "other", then joined to the message by "|", the form the starter
  // compares.
  test::report_to_starter(
      fmt::format("{}|{}", r.error().kind() == DependencyError::Kind::Io ? "Io" : "other", r.error().message()));
}

TEST(ArchiveExtract, EveryFormatRecognisedByContentWithTopFolderStripped) {
  // The names do not match the contents ("plain.zip" holds a plain tar, "download.tmp" a tar.xz),
  // so a case passes only if the format is read from the bytes.
  const std::pair<ArchiveKind, const char*> kinds[] = {
      {ArchiveKind::TarGz, "a.tar.gz"}, {ArchiveKind::TarXz, "download.tmp"}, {ArchiveKind::TarZst, "x"},
      {ArchiveKind::Zip, "node.ZIP"},   {ArchiveKind::Tar, "plain.zip"},
  };
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path archive = dir / name;
    test::write_archive(archive, kind, node_like_entries());
    fs::create_directory(dir / "out");
    auto r = extract_node_archive(archive, dir / "out");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(test::read_file(dir / "out/bin/node"), "#!/bin/sh\necho v1\n");
    EXPECT_NE(fs::status(dir / "out/bin/node").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(fs::is_symlink(dir / "out/bin/npm"));
    EXPECT_EQ(fs::read_symlink(dir / "out/bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
    // Reading through the symlink gives npm-cli.js's text, so the link resolves inside the
    // unpacked tree.
    EXPECT_EQ(test::read_file(dir / "out/bin/npm"), "// npm\n");
    EXPECT_EQ(test::read_file(dir / "out/README.md"), "readme");
    if (kind != ArchiveKind::Zip) {
      EXPECT_EQ(test::read_file(dir / "out/bin/node-copy"), "#!/bin/sh\necho v1\n");
    }
    // Stripping means the top folder is not also written under its own name.
    EXPECT_FALSE(fs::exists(dir / "out/node-v1"));
  }
}

TEST(ArchiveExtract, ArchivesWithoutMembersWriteNothing) {
  for (auto kind : {ArchiveKind::Zip, ArchiveKind::TarGz}) {
    test::TempDir dir;
    // An archive with no entries at all: extraction succeeds and leaves out empty.
    test::write_archive(dir / "a", kind, {});
    fs::create_directory(dir / "out");
    auto r = extract_node_archive(dir / "a", dir / "out");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }
}

TEST(ArchiveExtract, ExtractingTwiceGivesTheSameTree) {
  test::TempDir dir;
  test::write_archive(dir / "a", ArchiveKind::TarGz, node_like_entries());
  fs::create_directory(dir / "out");
  ASSERT_TRUE(extract_node_archive(dir / "a", dir / "out").has_value());
  // README is overwritten between the runs, so the second extraction must replace existing files,
  // not fail on them or keep them.
  test::write_file(dir / "out/README.md", "changed");
  ASSERT_TRUE(extract_node_archive(dir / "a", dir / "out").has_value());
  EXPECT_EQ(test::read_file(dir / "out/README.md"), "readme");
}

TEST(ArchiveExtract, UnsafeEntriesRefuseTheWholeArchive) {
  struct Case {
    const char* what;
    std::vector<ArchiveEntrySpec> entries;
  };
  // Each case must fail as an Install error and leave nothing outside out; "two top folders" and
  // the FIFO are refused although no path leads out.
  const Case cases[] = {
      {"dot-dot", {test::file_entry("top/ok.txt", "x"), test::file_entry("top/../../evil.txt", "x")}},
      {"absolute", {test::file_entry("/tmp/brelm-evil-abs.txt", "x")}},
      {"backslash dot-dot", {test::file_entry("top\\..\\..\\evil.txt", "x")}},
      {"link out", {test::file_entry("top/a", "x"), test::symlink_entry("top/bin/out", "../../../etc/passwd")}},
      {"absolute link", {test::symlink_entry("top/bin/passwd", "/etc/passwd")}},
      // Each link stays inside by its own text; followed through the first, the second escapes.
      {"chain of links out",
       {test::symlink_entry("top/a/b/c", "../.."), test::symlink_entry("top/a/b/x", "c/../../..")}},
      {"hard link out", {test::file_entry("top/a", "x"), test::hardlink_entry("top/b", "/etc/passwd")}},
      {"two top folders", {test::file_entry("top/a", "x"), test::file_entry("other/b", "x")}},
      {"special file", {test::file_entry("top/a", "x"), {"top/fifo", ArchiveEntrySpec::Type::Fifo, {}, 0644}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    fs::create_directories(dir / "work/out");
    test::write_archive(dir / "a.tar.gz", ArchiveKind::TarGz, c.entries);
    auto r = extract_node_archive(dir / "a.tar.gz", dir / "work/out");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DependencyError::Kind::Install) << r.error().message();
    // For "top/../../evil.txt": with "top" stripped it resolves from work/out to dir/evil.txt,
    // unstripped to dir/work/evil.txt; the two checks cover both.
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir / "work/evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/brelm-evil-abs.txt"));
  }
}

TEST(ArchiveExtract, LinksInsideTheTargetAreKept) {
  test::TempDir dir;
  fs::create_directory(dir / "out");
  test::write_archive(dir / "a", ArchiveKind::TarXz,
                      {test::file_entry("t/lib/x.js", "x"), test::symlink_entry("t/bin/x", "../lib/x.js"),
                       test::symlink_entry("t/self", "."), test::symlink_entry("t/lib/up", "../bin")});
  auto r = extract_node_archive(dir / "a", dir / "out");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(test::read_file(dir / "out/bin/x"), "x");
}

TEST(ArchiveExtract, DamagedAndForeignFilesAreRefused) {
  test::TempDir dir;
  test::write_archive(dir / "good", ArchiveKind::TarGz, node_like_entries());
  const std::string good = test::read_file(dir / "good");
  // The garbage case keeps the first 40 bytes, replaces bytes 40 to 239 with 200 bytes and keeps
  // the rest, so the format is still recognised and the length unchanged; the other cases are no
  // archive, half of one and nothing.
  const std::pair<const char*, std::string> cases[] = {
      {"html error page", "<html><body>404 Not Found</body></html>"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"garbage in the middle", good.substr(0, 40) + std::string(200, '\x5a') + good.substr(240)},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    // out is emptied before each case, so a case's partial output cannot affect the next.
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    test::write_file(dir / "bad", bytes);
    auto r = extract_node_archive(dir / "bad", dir / "out");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DependencyError::Kind::Install) << r.error().message();
  }
  // A missing archive is an Io error, unlike the unreadable contents above, which are Install
  // errors.
  auto missing = extract_node_archive(dir / "no-such-file", dir / "out");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DependencyError::Kind::Io);
}

TEST(ArchiveExtract, SizeAndModeLimits) {
  test::TempDir dir;
  fs::create_directory(dir / "out");
  test::write_archive(dir / "big", ArchiveKind::TarGz,
                      {test::file_entry("t/zeros", std::string(1 << 20, '\0')),
                       test::file_entry("t/setuid", "x", 04777)});
  ExtractOptions small;
  // 1000 bytes against 1 MiB of zeros: the extraction is refused as an Install error.
  small.max_total_bytes = 1000;
  auto r = extract_node_archive(dir / "big", dir / "out", small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DependencyError::Kind::Install);

  fs::remove_all(dir / "out");
  fs::create_directory(dir / "out");
  // With the default options the same archive unpacks, so the refusal above came from the size
  // bound alone.
  ASSERT_TRUE(extract_node_archive(dir / "big", dir / "out").has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out/setuid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_IWOTH | S_IWGRP), 0u);
}

}  // namespace
}  // namespace brelm::brelm_agent_core::dependencies
