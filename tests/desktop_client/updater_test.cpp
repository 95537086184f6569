// The updater against a manifest server of our own on 127.0.0.1, with keys made for the test.
#include "support/desktop_support.hpp"

#include <desktop_client/shell/updater.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "support/update_signing.hpp"

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace shell = brelm::desktop_client::shell;
using nlohmann::json;
using brelm::test::b64;
using brelm::test::TestKey;
using brelm::test::manifest;

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.path() / "brelm-agent";
    std::ofstream(program_) << old_program_;
    fs::permissions(program_, fs::perms(0755), fs::perm_options::replace);
  }

  shell::Updater updater(std::vector<std::string> endpoints) const {
    return shell::Updater({std::move(endpoints), key_.public_file_b64()}, "0.1.60", program_);
  }

  // The program file is exactly as it was and nothing was left beside it.
  void expect_untouched() const {
    EXPECT_EQ(brelm::test::read_file(program_), old_program_);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++files;
    EXPECT_EQ(files, 1u);
  }

  brelm::test::TempDir dir_;
  brelm::test::HttpServer server_;
  TestKey key_;
  fs::path program_;
  const std::string old_program_ = "#!/bin/sh\necho old\n";
  const std::string new_program_ = std::string("#!/bin/sh\necho new\n") + std::string(300000, '#');
};

TEST_F(UpdaterTest, GoodSignatureInstallsByRenameWithProgress) {
  server_.set("/update.bin", {200, new_program_});
  server_.set("/latest.json",
              {200, manifest("0.1.61", server_.url("/update.bin"), key_.sign(new_program_))});
  auto u = updater({server_.url("/latest.json")});
  auto found = u.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.1.61");
  EXPECT_EQ((*found)->notes, "修复若干问题");

  std::uint64_t last = 0, total = 0;
  auto installed = u.install(**found, [&](std::uint64_t done, std::uint64_t all) {
    EXPECT_GE(done, last);
    last = done;
    total = all;
  });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(brelm::test::read_file(program_), new_program_);
  EXPECT_EQ(last, new_program_.size());
  EXPECT_EQ(total, new_program_.size());
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0755));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(UpdaterTest, PlainEd25519SignatureIsAcceptedToo) {
  server_.set("/update.bin", {200, new_program_});
  server_.set("/latest.json", {200, manifest("0.2.0", server_.url("/update.bin"),
                                             key_.sign(new_program_, false))});
  auto u = updater({server_.url("/latest.json")});
  auto found = u.check();
  ASSERT_TRUE(found && found->has_value());
  ASSERT_TRUE(u.install(**found, {}));
  EXPECT_EQ(brelm::test::read_file(program_), new_program_);
}

TEST_F(UpdaterTest, TamperedOrForeignUpdatesInstallNothing) {
  TestKey other;
  std::string tampered_program = new_program_;
  tampered_program[10] ^= 1;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
  };
  std::string altered_comment = key_.sign(new_program_);
  {
    // Same data signature, but a trusted comment that was changed after signing.
    std::string file(altered_comment.size(), '\0');
    size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                      altered_comment.data(), altered_comment.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    file.resize(len);
    const auto at = file.find("file:brelm-agent");
    file.replace(at, 16, "file:other-agent");
    altered_comment = b64(file);
  }
  const std::vector<Case> cases = {
      {"tampered download", tampered_program, key_.sign(new_program_)},
      {"signed by another key", new_program_, other.sign(new_program_)},
      {"altered trusted comment", new_program_, altered_comment},
      {"signature of something else", new_program_, key_.sign("something else")},
      {"not a signature", new_program_, b64("hello")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set("/update.bin", {200, c.served});
    server_.set("/latest.json", {200, manifest("0.1.61", server_.url("/update.bin"), c.signature)});
    auto u = updater({server_.url("/latest.json")});
    auto found = u.check();
    ASSERT_TRUE(found && found->has_value());
    auto installed = u.install(**found, {});
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("signature"), std::string::npos) << installed.error();
    expect_untouched();
  }
}

TEST_F(UpdaterTest, FailedDownloadAndMissingKeyInstallNothing) {
  server_.set("/latest.json",
              {200, manifest("0.1.61", server_.url("/gone.bin"), key_.sign(new_program_))});
  auto u = updater({server_.url("/latest.json")});
  auto found = u.check();
  ASSERT_TRUE(found && found->has_value());
  EXPECT_FALSE(u.install(**found, {}));
  expect_untouched();

  shell::Updater keyless({{server_.url("/latest.json")}, ""}, "0.1.60", program_);
  auto refused = keyless.install(**found, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no update key is set");
  expect_untouched();
}

TEST_F(UpdaterTest, CheckTriesEndpointsInOrderAndComparesVersions) {
  server_.set("/latest.json", {200, manifest("0.1.60", server_.url("/x"), key_.sign("x"))});
  // The first address fails; the second answers with the running version: nothing to do.
  auto same = updater({server_.url("/missing.json"), server_.url("/latest.json")}).check();
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(same->has_value());
  EXPECT_EQ(server_.requests("/missing.json"), 1);

  server_.set("/old.json", {200, manifest("0.1.9", server_.url("/x"), key_.sign("x"))});
  auto older = updater({server_.url("/old.json")}).check();
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->has_value());

  server_.set("/other.json", {200, json{{"version", "9.0.0"}, {"platforms", json::object()}}.dump()});
  server_.set("/broken.json", {200, "{not json"});
  auto none = updater({server_.url("/other.json"), server_.url("/broken.json")}).check();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("manifest"), std::string::npos) << none.error();
}

TEST(UpdateFetch, OnlyHttpsLeavesThisMachine) {
  auto sink = [](std::string_view) { return true; };
  for (const char* url : {"http://example.com/latest.json", "ftp://127.0.0.1/x", "file:///etc/passwd",
                          "not a url"}) {
    auto r = shell::fetch_url(url, sink, {}, 1024);
    EXPECT_FALSE(r) << url;
  }
}

TEST(UpdateVersions, DottedNumbersCompareByValue) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  for (const auto& c : std::vector<Case>{{"0.1.61", "0.1.60", 1},
                                         {"0.1.60", "0.1.60", 0},
                                         {"0.1.9", "0.1.10", -1},
                                         {"v1.0", "1.0.0", 0},
                                         {"1.2.3-beta", "1.2.2", 1},
                                         {"1.x", "1.0", std::nullopt},
                                         {"", "1.0", std::nullopt}}) {
    EXPECT_EQ(shell::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

TEST(UpdateKey, TheTwoLineKeyFileIsRequired) {
  TestKey key;
  EXPECT_TRUE(shell::parse_update_key(key.public_file_b64()));
  for (const std::string& bad : {std::string(""), std::string("%%%"), b64("one line only"),
                                b64("untrusted comment: x\nAAAA\n")}) {
    EXPECT_FALSE(shell::parse_update_key(bad)) << bad;
  }
}

}  // namespace
