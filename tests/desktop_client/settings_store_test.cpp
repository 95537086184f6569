#include <desktop_client/shell/bridge.hpp>
#include <desktop_client/shell/settings_store.hpp>
#include <desktop_client/shell/store_access.hpp>
#include <desktop_client/shell/store_readers.hpp>

#include "support/desktop_support.hpp"

#include "../support/log_capture.hpp"
#include "../support/ordinary_user.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brelm::desktop_client::shell;
using nlohmann::json;

namespace {

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    file_ = root_ / "data" / std::string(kStoreFileName);
    clear_log();
  }
  void TearDown() override {
    capture_.reset();
  }
  void clear_log() {
    capture_.reset();
    capture_ = std::make_unique<brelm::test::LogCapture>();
  }
  std::string logged() const { return capture_->text(); }
  std::shared_ptr<SettingsStore> with(const json& map) {
    auto store = SettingsStore::open(file_);
    for (const auto& [k, v] : map.items()) EXPECT_TRUE(store->set(k, v));
    clear_log();
    return store;
  }
  static std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  brelm::test::TempDir tmp_{"brelm-store"};
  fs::path root_, file_;
  std::unique_ptr<brelm::test::LogCapture> capture_;
};

TEST_F(Store, PortReaderAcceptsIntegersInRangeAndRefusesTheRest) {
  const char* key = "setup.agent_port";
  struct Case {
    json value;
    std::optional<std::uint16_t> port;
    std::string error;  // empty: no error
  };
  const std::vector<Case> cases = {
      {60001, 60001, ""},
      {65535, 65535, ""},
      {0, 0, ""},
      {"60001", {}, "值类型错误: 'setup.agent_port' 期望数字类型，实际类型: String(\"60001\")"},
      {60001.0, {}, "值类型错误: 'setup.agent_port' 期望数字类型，实际类型: Number(60001.0)"},
      {true, {}, "值类型错误: 'setup.agent_port' 期望数字类型，实际类型: Bool(true)"},
      {nullptr, {}, "值类型错误: 'setup.agent_port' 期望数字类型，实际类型: Null"},
      {json::array({1}), {}, "值类型错误: 'setup.agent_port' 期望数字类型，实际类型: Array [Number(1)]"},
      {18446744073709551615ull, {}, "值类型错误: 'setup.agent_port' 期望数字类型，实际类型: Number(18446744073709551615)"},
      {65536, {}, "端口值越界: 'setup.agent_port' = 65536，端口范围应为 0-65535"},
      {-1, {}, "端口值越界: 'setup.agent_port' = -1，端口范围应为 0-65535"},
  };
  for (const auto& c : cases) {
    auto store = with({{key, c.value}});
    auto r = get_store_port(*store, key);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.value.dump();
      EXPECT_EQ(*r, c.port);
    } else {
      ASSERT_FALSE(r) << c.value.dump();
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto empty = with(json::object());
  clear_log();
  auto absent = get_store_port(*empty, key);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  EXPECT_EQ(logged(),
            "debug [Store] 成功打开 store 文件\ndebug [Store] 键不存在: 'setup.agent_port'\n"
            "debug [Store] 端口键不存在: 'setup.agent_port'\n");
}

TEST_F(Store, StringAndBoolReadersWithTheirTypeRules) {
  auto store = with({{"setup.workspace_dir", "/w"},
                     {"setup.mcp_proxy_config", 5},
                     {"setup.file_server_capture_output", "false"},
                     {"flag", false}});
  EXPECT_EQ(get_store_string(*store, "setup.workspace_dir").value(), std::optional<std::string>("/w"));
  EXPECT_EQ(get_store_string(*store, "missing").value(), std::nullopt);
  EXPECT_EQ(get_store_string(*store, "setup.mcp_proxy_config").error(),
            "值类型错误: 'setup.mcp_proxy_config' 期望字符串类型，实际类型: Number(5)");
  clear_log();
  EXPECT_EQ(get_store_bool(*store, "setup.file_server_capture_output"), std::nullopt);
  EXPECT_EQ(logged(), "debug [Store] 键 'setup.file_server_capture_output' 类型不是布尔，忽略\n");
  EXPECT_EQ(get_store_bool(*store, "flag"), std::optional<bool>(false));
  EXPECT_EQ(get_store_bool(*store, "missing"), std::nullopt);
}

TEST_F(Store, SecretValuesAreMaskedInEveryLogLine) {
  auto store = with({{"auth.saved_key", "abcdefghijklmnop"}, {"lanproxy.api_token", "12345678"}});
  EXPECT_EQ(get_store_string(*store, "auth.saved_key").value(), std::optional<std::string>("abcdefghijklmnop"));
  EXPECT_EQ(get_store_string(*store, "lanproxy.api_token").value(), std::optional<std::string>("12345678"));
  const auto text = logged();
  EXPECT_EQ(text.find("efghijkl"), std::string::npos) << text;
  EXPECT_EQ(text.find("12345678"), std::string::npos) << text;
  EXPECT_NE(text.find("[Store] 找到键 'auth.saved_key'，值类型: String(\"abcd****mnop\")"), std::string::npos);
  EXPECT_NE(text.find("[Store] 成功读取 'auth.saved_key' = \"abcd****mnop\""), std::string::npos);
  EXPECT_NE(text.find("[Store] 成功读取 'lanproxy.api_token' = \"****\""), std::string::npos);

  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"auth.saved_key", "abcdefghijklmnop", "abcd****mnop"},
      {"auth.saved_key", "12345678", "****"},
      {"setup.SECRET_x", "abcdefghi", "abcd****fghi"},
      {"setup.workspace_dir", "/home/u/work", "/home/u/work"},
  };
  for (const auto& [key, value, shown] : cases) EXPECT_EQ(store_log_value(key, value), shown) << key;
}

TEST_F(Store, SetIsVisibleBeforeSaveAndSaveIsAtomicAndPrivate) {
  auto store = SettingsStore::open(file_);
  ASSERT_FALSE(store->open_error());
  ASSERT_TRUE(store->set("setup.agent_port", 60011));
  EXPECT_EQ(get_store_port(*store, "setup.agent_port").value(), std::optional<std::uint16_t>(60011));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(store->dirty());
  ASSERT_TRUE(store->save());
  EXPECT_FALSE(store->dirty());

  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(file_.parent_path())) {
    EXPECT_EQ(e.path().filename(), kStoreFileName);  // no temporary left behind
  }
  EXPECT_EQ(json::parse(read_all(file_)), json({{"setup.agent_port", 60011}}));

  auto reopened = SettingsStore::open(file_);
  EXPECT_EQ(reopened->get("setup.agent_port").value(), std::optional<json>(60011));
  ASSERT_TRUE(reopened->erase("setup.agent_port").value());
  ASSERT_TRUE(reopened->save());
  EXPECT_EQ(json::parse(read_all(file_)), json::object());
}

TEST_F(Store, UnreadableFileIsKeptAsideNeverOverwritten) {
  fs::create_directories(file_.parent_path());
  const std::string broken = R"({"auth.saved_key": "abcdefghijklmnop", )";
  std::ofstream(file_) << broken;
  auto store = SettingsStore::open(file_);
  ASSERT_FALSE(store->open_error());
  ASSERT_TRUE(store->set_aside_file());
  EXPECT_EQ(read_all(*store->set_aside_file()), broken);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(store->entries().value(), json::object());
  EXPECT_NE(logged().find("已另存为"), std::string::npos);

  // A store path that cannot be read at all fails every access and writes nothing.
  auto dir_as_file = root_ / "is-a-dir";
  fs::create_directories(dir_as_file);
  auto failed = SettingsStore::open(dir_as_file);
  ASSERT_TRUE(failed->open_error());
  auto port = get_store_port(*failed, "setup.agent_port");
  ASSERT_FALSE(port);
  EXPECT_TRUE(port.error().starts_with("无法打开 store 文件: ")) << port.error();
  EXPECT_EQ(get_store_bool(*failed, "x"), std::nullopt);
  EXPECT_FALSE(failed->set("x", 1));
  EXPECT_FALSE(failed->save());
  EXPECT_TRUE(fs::is_directory(dir_as_file));
}

TEST_F(Store, OneSharedStoreObjectPerFile) {
  brelm::platform::Environment env{{"HOME", root_.string()}, {"XDG_DATA_HOME", (root_ / "xdg").string()}};
  auto a = open_store(env);
  auto b = open_store(env);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->file(), root_ / "xdg" / "com.brelm.agent-desktop-client" / "brelm_store.bin");
  ASSERT_TRUE((*a)->set("setup.agent_port", 60001));
  EXPECT_EQ(get_store_port(**b, "setup.agent_port").value(), std::optional<std::uint16_t>(60001));
}

TEST_F(Store, SavesDuringConcurrentSetsNeverLoseAChange) {
  auto store = SettingsStore::open(file_);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(store->set("k" + std::to_string(t) + "_" + std::to_string(i), i));
        if (i % 10 == 0) {
          EXPECT_TRUE(store->save());
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  if (store->dirty()) {
    ASSERT_TRUE(store->save());
  }
  EXPECT_FALSE(store->dirty());
  EXPECT_EQ(json::parse(read_all(file_)).size(), 200u);
}

TEST_F(Store, LinkedStoreIsSavedThroughToItsTargetNeverReplaced) {
  // The link's target lives elsewhere (a synced folder, say): saves land there, atomically, and
  // the link stays a link.
  const fs::path elsewhere = root_ / "synced";
  fs::create_directories(elsewhere);
  fs::create_directories(file_.parent_path());
  const fs::path target = elsewhere / "settings.json";
  std::ofstream(target) << R"({"setup.agent_port": 60001})";
  fs::create_symlink("../synced/settings.json", file_);

  auto store = SettingsStore::open(file_);
  ASSERT_FALSE(store->open_error());
  EXPECT_EQ(store->get("setup.agent_port").value(), std::optional<json>(60001));
  ASSERT_TRUE(store->set("setup.agent_port", 60011));
  ASSERT_TRUE(store->save());
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(json::parse(read_all(target)), json({{"setup.agent_port", 60011}}));
  for (const auto& e : fs::directory_iterator(elsewhere)) EXPECT_EQ(e.path(), target);  // no temporary left
  EXPECT_NE(logged().find("保存到其目标"), std::string::npos) << logged();

  // A link to something that is not a regular file is refused with the reason logged; the link
  // and what it leads to stay as they were.
  fs::create_directories(elsewhere / "a-folder");
  auto to_folder = SettingsStore::open(root_ / "data" / "other-name");  // reads nothing
  fs::create_symlink(elsewhere / "a-folder", root_ / "data" / "other-name");
  ASSERT_TRUE(to_folder->set("x", 1));
  clear_log();
  auto refused = to_folder->save();
  ASSERT_FALSE(refused);
  EXPECT_NE(logged().find("拒绝保存到符号链接"), std::string::npos) << logged();
  EXPECT_TRUE(fs::is_symlink(root_ / "data" / "other-name"));
  EXPECT_TRUE(fs::is_directory(elsewhere / "a-folder"));

  // An unreadable target is set aside beside the target, and the link kept for the next save.
  std::ofstream(target, std::ios::trunc) << "{broken";
  auto fresh = SettingsStore::open(file_);
  ASSERT_FALSE(fresh->open_error());
  ASSERT_TRUE(fresh->set_aside_file());
  EXPECT_EQ(fresh->set_aside_file()->parent_path(), fs::canonical(elsewhere));
  EXPECT_EQ(read_all(*fresh->set_aside_file()), "{broken");
  EXPECT_TRUE(fs::is_symlink(file_));
  ASSERT_TRUE(fresh->set("a", 1));
  ASSERT_TRUE(fresh->save());
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(json::parse(read_all(target)), json({{"a", 1}}));
}

TEST_F(Store, FailedSaveKeepsWhatThePageWasToldIsSet) {
  // A link into a folder that is gone: every save fails, whoever runs the test (root included),
  // until the folder is made.
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << R"({"setup.agent_port": 60001})";
  auto store = SettingsStore::open(file_);
  fs::rename(file_, root_ / "kept.json");
  const fs::path gone = root_ / "gone";
  fs::create_symlink(gone / "settings.json", file_);
  FileStoreAccess access([&](const std::string&) -> std::expected<std::shared_ptr<SettingsStore>, std::string> {
    return store;
  });
  const std::string name = "brelm_store.bin";

  // Without automatic saving: the set is answered, the save fails, the value stays.
  ASSERT_TRUE(access.load(name, false));
  ASSERT_TRUE(access.set(name, "setup.agent_port", 60011));
  EXPECT_FALSE(access.save(name));
  EXPECT_EQ(access.get(name, "setup.agent_port").value(), std::optional<json>(60011));
  EXPECT_EQ(get_store_port(*store, "setup.agent_port").value(), std::optional<std::uint16_t>(60011));
  EXPECT_TRUE(store->dirty());

  // With it: a set or delete whose save fails answers the error and is not kept; what was
  // answered before stays.
  ASSERT_TRUE(access.load(name, true));
  EXPECT_FALSE(access.set(name, "new.key", true));
  EXPECT_EQ(access.get(name, "new.key").value(), std::nullopt);
  EXPECT_FALSE(access.set(name, "setup.agent_port", 60022));
  EXPECT_EQ(access.get(name, "setup.agent_port").value(), std::optional<json>(60011));
  EXPECT_FALSE(access.erase(name, "setup.agent_port"));
  EXPECT_EQ(access.get(name, "setup.agent_port").value(), std::optional<json>(60011));
  EXPECT_TRUE(store->dirty());

  // The next save that can write writes what was answered.
  fs::create_directories(gone);
  ASSERT_TRUE(access.save(name));
  EXPECT_EQ(json::parse(read_all(gone / "settings.json")), json({{"setup.agent_port", 60011}}));
  EXPECT_FALSE(store->dirty());
}

// Files the page's bound on nesting refuses are as unreadable as broken ones: set aside, named to
// the page, never read (nor copied level by level, which 200,000 levels would not survive).
TEST_F(Store, UnreadableOrTooDeepFilesAreSetAsideWithTheNotice) {
  auto nested = [](std::size_t levels) {  // an object holding arrays, `levels` deep in all
    return "{\"k\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::string name;
    std::string text;
    bool kept;  // read as the store, not set aside
  };
  const std::vector<Case> cases = {
      {"unparsable", R"({"auth.saved_key": "abcdefghijklmnop", )", false},
      {"300 deep", nested(300), false},
      {"200,000 deep", nested(200'000), false},
      {"256 deep, the bound", nested(256), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file_.parent_path());
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << c.text;
    auto store = SettingsStore::open(file_);
    ASSERT_FALSE(store->open_error());
    FileStoreAccess access([&](const std::string&) -> std::expected<std::shared_ptr<SettingsStore>, std::string> {
      return store;
    });
    ASSERT_TRUE(access.load("brelm_store.bin", true));
    const auto notice = access.take_notice("brelm_store.bin");
    if (c.kept) {
      EXPECT_FALSE(notice);
      EXPECT_EQ(store->entries().value(), json::parse(c.text));
      continue;
    }
    ASSERT_TRUE(store->set_aside_file());
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("无法读取，原文件已另存为 " + store->set_aside_file()->string()), std::string::npos) << *notice;
    EXPECT_EQ(read_all(*store->set_aside_file()), c.text);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(store->entries().value(), json::object());
    ASSERT_TRUE(access.set("brelm_store.bin", "a", 1));
    EXPECT_EQ(json::parse(read_all(file_)), json({{"a", 1}}));
  }
}

// Whatever stands where a store file goes but is no store file of ours (a FIFO that a package's
// install script planted in the data folder, a socket, a link to a FIFO or in a loop, a file too
// large to read) is set aside at once with the notice: the open never waits on it, and the next
// save writes a proper file in its place.
TEST_F(Store, WhatIsNoStoreFileIsSetAsideAtOnceNeverWaitedOn) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::function<bool(const fs::path&)> kept_as;  // what the set-aside file is
  };
  const fs::path fifo_elsewhere = root_ / "elsewhere.fifo";
  auto is_fifo = [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); };
  auto is_link = [](const fs::path& p) { return fs::is_symlink(p); };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, is_fifo},
      {"a socket",
       [](const fs::path& f) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, f.c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       [](const fs::path& p) { return fs::is_socket(fs::symlink_status(p)); }},
      {"a link to a FIFO",
       [&](const fs::path& f) {
         ASSERT_EQ(::mkfifo(fifo_elsewhere.c_str(), 0600), 0);
         fs::create_symlink(fifo_elsewhere, f);
       },
       [&](const fs::path& p) { return fs::is_symlink(p) && fs::is_fifo(fifo_elsewhere); }},
      {"a link loop",
       [](const fs::path& f) {
         fs::create_symlink(f.filename().string() + ".b", f);
         fs::create_symlink(f.filename(), f.string() + ".b");
       },
       is_link},
      {"a file over the bound",
       [](const fs::path& f) {
         std::ofstream(f) << "{}";
         fs::resize_file(f, SettingsStore::kMaxFileBytes + 1);  // sparse: costs no disk
       },
       [](const fs::path& p) { return fs::file_size(p) == SettingsStore::kMaxFileBytes + 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file_.parent_path());
    fs::remove(fifo_elsewhere);
    fs::create_directories(file_.parent_path());
    c.plant(file_);
    if (::testing::Test::HasFatalFailure()) return;
    auto opening = std::async(std::launch::async, [&] { return SettingsStore::open(file_); });
    if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let the blocked open go before failing: a writer that comes and goes ends its wait.
      for (const auto& fifo : {file_, fifo_elsewhere}) {
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
      opening.wait();
      FAIL() << "the open waited on what stands there";
    }
    auto store = opening.get();
    ASSERT_FALSE(store->open_error()) << *store->open_error();
    FileStoreAccess access([&](const std::string&) -> std::expected<std::shared_ptr<SettingsStore>, std::string> {
      return store;
    });
    ASSERT_TRUE(access.load("brelm_store.bin", true));
    const auto notice = access.take_notice("brelm_store.bin");
    ASSERT_TRUE(notice);
    ASSERT_TRUE(store->set_aside_file());
    EXPECT_NE(notice->find("无法读取，原文件已另存为 "), std::string::npos) << *notice;
    EXPECT_EQ(store->set_aside_file()->parent_path(), fs::canonical(file_.parent_path()));
    EXPECT_TRUE(c.kept_as(*store->set_aside_file()));
    EXPECT_EQ(store->entries().value(), json::object());
    ASSERT_TRUE(access.set("brelm_store.bin", "a", 1));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
    EXPECT_EQ(json::parse(read_all(file_)), json({{"a", 1}}));
  }
}

// The page names its stores; the program's own files in the data folder are never among them, so
// none of them is read, set aside or written as a store.
TEST_F(Store, OnlyStoreFilesCanBeNamedAsStores) {
  fs::create_directories(file_.parent_path());
  std::vector<std::string> opened;
  FileStoreAccess access([&](const std::string& name) -> std::expected<std::shared_ptr<SettingsStore>, std::string> {
    opened.push_back(name);
    return SettingsStore::open(file_.parent_path() / name);
  });
  struct Case {
    std::string name;
    bool store;
  };
  const std::vector<Case> cases = {
      {"instance.lock", false},
      {"brelm_store.bin.tmp-Ab12Cd", false},
      {"brelm_store.bin.unreadable-20261213T101010Z", false},
      {"brelm-agent.log.2026-12-13", false},
      {"package.json", false},
      {".json", false},
      {"../brelm_store.bin", false},
      {"brelm_store.bin", true},
      {"settings.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    const fs::path file = file_.parent_path() / c.name;
    if (!c.store) std::ofstream(file) << "not a store";
    auto loaded = access.load(c.name, true);
    EXPECT_EQ(loaded.has_value(), c.store);
    EXPECT_EQ(access.set(c.name, "k", 1).has_value(), c.store);
    EXPECT_EQ(opened.empty(), !c.store);
    if (!c.store) {
      EXPECT_EQ(loaded.error(), "invalid store name: " + c.name);
      EXPECT_EQ(read_all(file), "not a store");
    }
  }
  // A name the page made up is quoted short and escaped in the refusal.
  auto long_name = access.load("\xe2\x80\xae" + std::string(1 << 20, 'n') + ".json", true);
  ASSERT_FALSE(long_name);
  EXPECT_LT(long_name.error().size(), 1024u);
  EXPECT_TRUE(long_name.error().starts_with("invalid store name: \\u{202e}nnn")) << long_name.error().substr(0, 100);
}

TEST_F(Store, TemporariesOfAnUnfinishedSaveAreRemovedAtOpen) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << R"({"a": 1})";
  const fs::path dir = file_.parent_path();
  // What a save killed between writing and renaming leaves, and names that only look alike.
  std::ofstream(dir / "brelm_store.bin.tmp-Ab12Cd") << R"({"a": 2})";
  std::ofstream(dir / "brelm_store.bin.tmp-Ab12Cde") << "kept";
  std::ofstream(dir / "settings.json.tmp-Ab12Cd") << "kept";
  auto store = SettingsStore::open(file_);
  EXPECT_EQ(store->get("a").value(), std::optional<json>(1));
  EXPECT_FALSE(fs::exists(dir / "brelm_store.bin.tmp-Ab12Cd"));
  EXPECT_TRUE(fs::exists(dir / "brelm_store.bin.tmp-Ab12Cde"));
  EXPECT_TRUE(fs::exists(dir / "settings.json.tmp-Ab12Cd"));
}

// Where a link leads (a folder of the user's), a file named like a save's temporary may be the
// user's own: only the store's own folder is cleaned.
TEST_F(Store, TemporariesAreRemovedOnlyFromTheStoresOwnFolder) {
  const fs::path users = root_ / "users-folder";
  fs::create_directories(users);
  fs::create_directories(file_.parent_path());
  std::ofstream(users / "settings.bin") << R"({"a": 1})";
  fs::create_symlink(users / "settings.bin", file_);
  std::ofstream(users / "settings.bin.tmp-backup") << "the user's backup";
  std::ofstream(file_.parent_path() / "brelm_store.bin.tmp-Ab12Cd") << "kept too: not the file saved through";
  auto store = SettingsStore::open(file_);
  EXPECT_EQ(store->get("a").value(), std::optional<json>(1));
  EXPECT_EQ(read_all(users / "settings.bin.tmp-backup"), "the user's backup");
  EXPECT_TRUE(fs::exists(file_.parent_path() / "brelm_store.bin.tmp-Ab12Cd"));

  // A link within the store's own folder: that folder is ours, and its leftovers go.
  fs::remove(file_);
  std::ofstream(file_.parent_path() / "real.bin") << R"({"a": 2})";
  fs::create_symlink("real.bin", file_);
  std::ofstream(file_.parent_path() / "real.bin.tmp-Xy12Zw") << "a save's leftover";
  auto own = SettingsStore::open(file_);
  EXPECT_EQ(own->get("a").value(), std::optional<json>(2));
  EXPECT_FALSE(fs::exists(file_.parent_path() / "real.bin.tmp-Xy12Zw"));
}

// What the program says of a store it cannot read, to the same cases the page holds its reading
// of that text to.
TEST(StoreFailureText, WhyThenWhatToDoThenTheCommand) {
  const json doc = json::parse(brelm::test::read_file(fs::path(BRELM_SOURCE_DIR) / "ui/src/lib/storeFailureCases.json"));
  ASSERT_FALSE(doc["cases"].empty());
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    std::optional<RepairAdvice> advice;
    if (!c["advice"].is_null()) advice = RepairAdvice{c["advice"]["what"], c["advice"]["command"]};
    EXPECT_EQ(store_failure_text(c["why"].get<std::string>(), advice), c["text"].get<std::string>());
  }
}

// A store file that cannot be read just now (a file of mode 000, one a sudo run left to root, a
// folder of that name) holds the user's settings: it is never set aside, never started afresh and
// never written over. Its load fails saying why and what to do, and once the user has repaired it
// the next load reads it. As an ordinary user: root reads any file.
TEST_F(Store, AStoreThatCannotBeReadJustNowIsNeverReplacedAndSaysWhatToDo) {
  const bool root = ::geteuid() == 0;
  const fs::path data = root_ / "xdg" / "com.brelm.agent-desktop-client";
  const fs::path file = data / std::string(kStoreFileName);
  const std::string settings = R"({"setup.completed": true})";
  struct Case {
    std::string what;
    bool root_only;
    std::function<void()> plant;      // as the test's user
    std::string command;              // the advice's command
    std::function<bool()> repair;     // as the ordinary user; false: the user cannot (sudo's work)
  };
  const std::vector<Case> cases = {
      {"a file of mode 000", false,
       [&] {
         std::ofstream(file) << settings;
         if (root) {
           ASSERT_EQ(::chown(file.c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
         }
         fs::permissions(file, fs::perms::none, fs::perm_options::replace);
       },
       "chmod 600 '" + file.string() + "'",
       [&] {
         std::error_code ec;
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
         return !ec;
       }},
      {"root's file", true,
       [&] {
         std::ofstream(file) << settings;
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
       },
       // The one file goes back: nothing around it needs to.
       "sudo chown nobody: '" + file.string() + "'", [] { return false; }},
      {"a folder of that name", false,
       [&] {
         fs::create_directory(file);
         if (root) {
           ASSERT_EQ(::chown(file.c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
         }
       },
       "mv '" + file.string() + "' '" + file.string() + ".old'",
       [&] {
         std::error_code ec;
         fs::remove(file, ec);
         std::ofstream(file) << settings;
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
         return !ec;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && !root) continue;  // another user's file: only root can make one
    fs::remove_all(root_ / "xdg");
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    if (root) {
      for (const auto& p : {root_, root_ / "xdg", data}) {
        ASSERT_EQ(::chown(p.c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
      }
    }
    c.plant();
    if (HasFatalFailure()) return;
    const auto answer = brelm::test::as_ordinary_user([&] {
      brelm::platform::Environment env{{"HOME", root_.string()}, {"XDG_DATA_HOME", (root_ / "xdg").string()}};
      // The stores this case opened, as open_store keeps them for a run: each case is a program
      // started afresh (open_store's own are the whole test process's).
      std::map<std::string, std::shared_ptr<SettingsStore>> opened;
      const auto open = [&](const std::string& name) -> std::expected<std::shared_ptr<SettingsStore>, std::string> {
        auto dir = private_app_data_dir(env);
        if (!dir) return std::unexpected(dir.error());
        auto& slot = opened[name];
        if (!slot || slot->open_error()) slot = SettingsStore::open(*dir / name);
        return slot;
      };
      FileStoreAccess access(open, [&] { return data_folder_advice(env); });
      json out;
      auto loaded = access.load("brelm_store.bin", true);
      out["load"] = loaded ? "loaded" : loaded.error();
      auto set = access.set("brelm_store.bin", "setup.completed", false);
      out["set"] = set ? "set" : "refused";
      out["repaired"] = c.repair();
      if (out["repaired"].get<bool>()) {
        auto again = access.load("brelm_store.bin", true);
        auto completed = access.get("brelm_store.bin", "setup.completed");
        out["after"] = again && completed && *completed ? **completed : json("not read");
      }
      return out.dump();
    });
    ASSERT_TRUE(answer);
    const json got = json::parse(*answer);
    const std::string load = got["load"];
    EXPECT_TRUE(load.starts_with(file.string() + ": ")) << load;
    EXPECT_NE(load.find("\n$ " + c.command), std::string::npos) << load;
    EXPECT_EQ(got["set"], "refused");
    if (got["repaired"].get<bool>()) {
      EXPECT_EQ(got["after"], true) << got;
    }
    // Nothing set aside, nothing written over: what the user had is there as it was.
    for (const auto& e : fs::directory_iterator(data)) {
      EXPECT_EQ(e.path(), file) << "left beside the store: " << e.path();
    }
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(read_all(file), settings);  // root reads even mode 000
    }
  }
}

TEST_F(Store, PageIsToldOnceWhereAnUnreadableStoreWasKept) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << "not json";
  auto store = SettingsStore::open(file_);
  FileStoreAccess access([&](const std::string&) -> std::expected<std::shared_ptr<SettingsStore>, std::string> {
    return store;
  });
  struct NoActions : AppActions {
    std::expected<void, std::string> open_url(const std::string&) override { return {}; }
    void restart() override {}
    void exit(int) override {}
    void check_update(brelm::desktop_client::shell::CommandReply) override {}
    void install_update(brelm::desktop_client::shell::CommandReply) override {}
  } actions;
  struct NoCommands : CommandDispatcher {
    void dispatch(const std::string&, const json&, brelm::desktop_client::shell::CommandReply reply) override {
      reply(std::unexpected(std::string("none")));
    }
  } commands;
  Bridge bridge(AppInfo{"Brelm Agent", "0.1.60", "com.brelm.agent-desktop-client"}, commands, access, actions);
  auto load = [&] {
    // Store calls are answered from the store's own queue, on another thread.
    std::promise<brelm::desktop_client::shell::CommandResult> promise;
    auto answered = promise.get_future();
    bridge.handle(json{{"cmd", "plugin:store|load"}, {"args", {{"path", "brelm_store.bin"}, {"autoSave", true}}}}.dump(),
                  [&](brelm::desktop_client::shell::CommandResult r) { promise.set_value(std::move(r)); });
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto answer = answered.get();
    EXPECT_TRUE(answer);
    return answer ? json(*answer) : json();
  };
  const json first = load();
  ASSERT_TRUE(first.is_object()) << first.dump();
  const std::string notice = first.value("notice", "");
  EXPECT_NE(notice.find("无法读取"), std::string::npos) << notice;
  EXPECT_NE(notice.find(store->set_aside_file()->string()), std::string::npos) << notice;
  EXPECT_EQ(load(), nullptr);  // told once
}

TEST_F(Store, DataFolderIsCheckedAndNarrowedAtOpen) {
  brelm::platform::Environment env{{"HOME", root_.string()}, {"XDG_DATA_HOME", (root_ / "xdg").string()}};
  const fs::path dir = root_ / "xdg" / "com.brelm.agent-desktop-client";
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  // An existing 0755 folder is narrowed to 0700.
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
  ASSERT_TRUE(private_app_data_dir(env));
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_NE(logged().find("已收紧为 0700"), std::string::npos) << logged();

  // A link to a 0777 folder of ours: the folder it leads to is narrowed, not used as it was.
  fs::remove_all(dir);
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0777), fs::perm_options::replace);
  fs::create_symlink(shared, dir);
  ASSERT_TRUE(private_app_data_dir(env));
  EXPECT_EQ(mode(shared), 0700u);

  // A folder of another user is refused.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    auto refused = private_app_data_dir(env);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("应用数据目录不安全: ")) << refused.error();
  }
}

TEST(StripHttpScheme, RemovesOneLeadingSchemeCaseSensitively) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" https://myhost:9000 ", "myhost:9000"}, {"http://myhost", "myhost"},
      {"HTTPS://myhost", "HTTPS://myhost"},     {"https://https://myhost", "https://myhost"},
      {"https:// spaced ", "spaced"},           {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_http_scheme(in), out) << in;
}

}  // namespace
