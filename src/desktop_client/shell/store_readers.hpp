#pragma once
// The back end's typed readers of the settings store, with their log lines and defaults.
#include <desktop_client/shell/settings_store.hpp>
#include <platform/environment.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::desktop_client::shell {

// Keys the back end reads. The page writes them under the same names, and assumes the same
// defaults below, from ui/src/lib/store.json; a test holds these to that file.
inline constexpr std::string_view kAgentPortKey = "setup.agent_port";
inline constexpr std::string_view kFileServerPortKey = "setup.file_server_port";
inline constexpr std::string_view kMcpProxyPortKey = "setup.mcp_proxy_port";
inline constexpr std::string_view kWorkspaceDirKey = "setup.workspace_dir";
inline constexpr std::string_view kMcpProxyConfigKey = "setup.mcp_proxy_config";
inline constexpr std::string_view kFileServerCaptureOutputKey = "setup.file_server_capture_output";
inline constexpr std::string_view kLanProxyServerHostKey = "lanproxy.server_host";
inline constexpr std::string_view kLanProxyServerPortKey = "lanproxy.server_port";
inline constexpr std::string_view kAuthSavedKeyKey = "auth.saved_key";

// Defaults used by the callers when a key is absent.
inline constexpr std::uint16_t kPreflightAgentPort = 60001;
inline constexpr std::uint16_t kDefaultFileServerPort = 60000;
inline constexpr std::uint16_t kDefaultMcpProxyPort = 18099;
inline constexpr bool kDefaultFileServerCaptureOutput = true;
inline constexpr std::string_view kDefaultMcpProxyConfig =
    R"({"mcpServers":{"chrome-devtools":{"command":"npx","args":["-y","chrome-devtools-mcp@latest"]}}})";

using StorePortResult = std::expected<std::optional<std::uint16_t>, std::string>;
using StoreStringResult = std::expected<std::optional<std::string>, std::string>;

// A JSON integer in 0..65535. None: absent. Errors: "无法打开 store 文件: {}",
// "值类型错误: '{}' 期望数字类型，实际类型: {}", "端口值越界: '{}' = {}，端口范围应为 0-65535".
StorePortResult get_store_port(const SettingsStore& store, std::string_view key);
// A JSON string. None: absent. Errors: the open error, "值类型错误: '{}' 期望字符串类型，实际类型: {}".
StoreStringResult get_store_string(const SettingsStore& store, std::string_view key);
// A JSON boolean; none when absent, of another type, or the store failed.
std::optional<bool> get_store_bool(const SettingsStore& store, std::string_view key);

// Whether values of `key` are masked in log lines (the key looks secret, any case).
bool is_masked_store_key(std::string_view key);
// The log form of a text value of `key`: masked when the key looks secret.
std::string store_log_value(std::string_view key, std::string_view value);
// The debug form of a value: Null, Bool(true), Number(60001), Number(60001.0), String("x"),
// Array [..], Object {..}. With `masked`, every text and number inside is masked.
std::string json_debug_form(const nlohmann::json& value, bool masked = false);

// The program's data folder (settings store, private packages), created 0700 when missing and
// narrowed to 0700 when others may read it (through a symbolic link, the folder it leads to).
// Errors: "创建应用数据目录失败: {}"; "应用数据目录不安全: {}" for a folder that belongs to another
// user or stays writable by others; "应用数据目录无法读写（权限 {}）: {}" for one of the user's whose
// mode shuts the user out.
std::expected<std::filesystem::path, std::string> private_app_data_dir(const platform::Environment& env);
// What the user can do about a data folder that private_app_data_dir refuses (another user's
// folder, a file in its place); nothing when there is no simple remedy.
std::optional<RepairAdvice> data_folder_advice(const platform::Environment& env);
// The one store object of the store file `name` in private_app_data_dir, shared by every caller in the
// process (for kStoreFileName, the interface's writes and the back end's reads meet in it). Opened
// on first use; an open failure is kept in the store (SettingsStore::open_error), and the next
// call opens the file again (the user may have repaired it meanwhile). Error: the data folder's.
std::expected<std::shared_ptr<SettingsStore>, std::string> open_store(const platform::Environment& env,
                                                                      std::string_view name = kStoreFileName);

// Trims, removes one leading "https://" or else "http://" (case-sensitive), trims again.
std::string strip_http_scheme(std::string_view text);

}  // namespace brelm::desktop_client::shell
