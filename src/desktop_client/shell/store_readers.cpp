/*
 * Reads typed values out of settings stores and finds the folder those stores live in. lookup
 * wraps the store's get and turns an open failure into error text; get_store_port and
 * get_store_string build on it and log each value through json_debug_form, masked when
 * is_masked_store_key says the key is secret. get_store_bool reports every failure as no value.
 * private_app_data_dir checks the data folder before open_store opens a file in it, and open_store
 * keeps one shared SettingsStore per path for the whole run, guarded by a mutex.
 */
#include <desktop_client/shell/store_readers.hpp>

#include <platform/folders.hpp>
#include <platform/text.hpp>
#include <shared_types/masking.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The value found under `key`, or nothing; the open failure as the store error text.
std::expected<std::optional<json>, std::string> lookup(const SettingsStore& store, std::string_view key) {
  // An error here means the store could not be opened; an empty optional only means the key is
  // absent, which is not an error.
  auto v = store.get(key);
  if (!v) {
    SPDLOG_WARN("[Store] 打开 store 文件失败: {}", v.error());
    return std::unexpected(fmt::format("无法打开 store 文件: {}", v.error()));
  }
  SPDLOG_DEBUG("[Store] 成功打开 store 文件");
  if (!*v) SPDLOG_DEBUG("[Store] 键不存在: '{}'", key);
  return v;
}

}  // namespace

bool is_masked_store_key(std::string_view key) { return shared_types::is_secret_key(key); }

std::string store_log_value(std::string_view key, std::string_view value) {
  return is_masked_store_key(key) ? shared_types::mask_secret(value) : std::string(value);
}

std::string json_debug_form(const json& value, bool masked) {
  // Each scalar is masked on its own, so arrays and objects keep their shape in the log while the
  // numbers and strings inside are masked; object keys are never masked.
  auto leaf = [&](std::string text) { return masked ? shared_types::mask_secret(text) : text; };
  switch (value.type()) {
    case json::value_t::null:
      return "Null";
    case json::value_t::boolean:
      return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "Number(" + leaf(value.dump()) + ")";
    case json::value_t::string:
      // The masked text is dumped again as JSON, so it shows with quotes and escapes: a"b appears
      // as String("a\"b").
      return "String(" + json(leaf(value.get<std::string>())).dump() + ")";
    case json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += json_debug_form(item, masked);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += json(k).dump() + ": " + json_debug_form(item, masked);
      }
      return out + "}";
    }
    // The other nlohmann kinds (binary, discarded) are also shown as Null.
    default:
      return "Null";
  }
}

StorePortResult get_store_port(const SettingsStore& store, std::string_view key) {
  auto found = lookup(store, key);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    SPDLOG_DEBUG("[Store] 端口键不存在: '{}'", key);
    return std::optional<std::uint16_t>();
  }
  const json& v = **found;
  const bool masked = is_masked_store_key(key);
  const auto shown = json_debug_form(v, masked);
  SPDLOG_DEBUG("[Store] 找到键 '{}'，值类型: {}", key, shown);
  // Only JSON integers pass, and an unsigned one only up to the int64 maximum, so get<int64_t>
  // cannot wrap: 18446744073709551615 is refused here, and so are 8080.0 and "8080".
  bool fits_i64 = v.is_number_integer() &&
                  (!v.is_number_unsigned() ||
                   v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits_i64) {
    SPDLOG_WARN("[Store] 值类型错误: '{}' 不是数字类型，实际类型: {}", key, shown);
    return std::unexpected(fmt::format("值类型错误: '{}' 期望数字类型，实际类型: {}", key, shown));
  }
  const auto number = v.get<std::int64_t>();
  SPDLOG_DEBUG("[Store] 成功读取 '{}' = {}", key, number);
  // 0 is accepted; -1 or 70000 fail, and anything in 0..65535 casts to uint16 without loss.
  if (number < 0 || number > 65535) {
    SPDLOG_WARN("[Store] 端口值越界: '{}' = {}，端口范围应为 0-65535", key, number);
    return std::unexpected(fmt::format("端口值越界: '{}' = {}，端口范围应为 0-65535", key, number));
  }
  SPDLOG_DEBUG("[Store] 成功读取端口 '{}' = {}", key, number);
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(number));
}

StoreStringResult get_store_string(const SettingsStore& store, std::string_view key) {
  auto found = lookup(store, key);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::string>();
  const json& v = **found;
  // Shown masked already here: the raw value must not reach the log before the masking step.
  const auto shown = json_debug_form(v, is_masked_store_key(key));
  SPDLOG_DEBUG("[Store] 找到键 '{}'，值类型: {}", key, shown);
  if (!v.is_string()) {
    SPDLOG_WARN("[Store] 值类型错误: '{}' 不是字符串类型，实际类型: {}", key, shown);
    return std::unexpected(fmt::format("值类型错误: '{}' 期望字符串类型，实际类型: {}", key, shown));
  }
  auto text = v.get<std::string>();
  SPDLOG_DEBUG("[Store] 成功读取 '{}' = \"{}\"", key, store_log_value(key, text));
  return std::optional<std::string>(std::move(text));
}

// An open error, a missing key and a value of the wrong type all give nullopt, so a caller cannot
// tell them apart, and the open error is not logged.
std::optional<bool> get_store_bool(const SettingsStore& store, std::string_view key) {
  auto v = store.get(key);
  if (!v) return std::nullopt;
  if (!*v) {
    SPDLOG_DEBUG("[Store] 键不存在: '{}'", key);
    return std::nullopt;
  }
  if (!(*v)->is_boolean()) {
    SPDLOG_DEBUG("[Store] 键 '{}' 类型不是布尔，忽略", key);
    return std::nullopt;
  }
  bool b = (*v)->get<bool>();
  SPDLOG_DEBUG("[Store] 成功读取 '{}' = {}", key, b);
  return b;
}

std::expected<fs::path, std::string> private_app_data_dir(const platform::Environment& env) {
  const auto dir = platform::app_data_dir(env);
  // The folder holds the sign-in key. A link to it is followed and the folder it leads to
  // checked; a folder of ours that others may read or write is narrowed to 0700 first; one that
  // belongs to someone else is refused.
  fs::path real = dir;
  std::error_code ec;
  // canonical fails when the folder does not exist yet; the configured path is then used as it
  // stands, and ensure_private_dir below creates it.
  if (auto resolved = fs::canonical(dir, ec); !ec) real = resolved;
  struct stat st {};
  // Only our own folder with a group or other bit set is narrowed, e.g. 0755 to 0700 (logged as
  // 755); a chmod that fails leaves the decision to ensure_private_dir.
  if (::lstat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    if (::chmod(real.c_str(), 0700) == 0) {
      SPDLOG_WARN("[Store] 应用数据目录权限过宽 ({:o})，已收紧为 0700: {}", st.st_mode & 0777, real.string());
    }
  }
  if (auto ok = platform::ensure_private_dir(real); !ok) {
    // A folder that could not be created gets its own text; every other refusal is reported as an
    // unsafe folder.
    if (ok.error().kind == platform::PrivateDirError::Kind::CreateFailed) {
      return std::unexpected(fmt::format("创建应用数据目录失败: {}", ok.error().message));
    }
    SPDLOG_WARN("[Store] 拒绝使用应用数据目录: {}", ok.error().message);
    return std::unexpected(fmt::format("应用数据目录不安全: {}", ok.error().message));
  }
  // A folder of ours the user has shut (chmod 000, 0500) is the user's to open again: refused
  // with its mode, so that the page shows the chmod that mends it, and never widened here.
  if (::stat(real.c_str(), &st) == 0 && (st.st_mode & 0700) != 0700) {
    SPDLOG_WARN("[Store] 应用数据目录权限为 {:03o}，无法使用: {}", st.st_mode & 0777, real.string());
    return std::unexpected(fmt::format("应用数据目录无法读写（权限 {:03o}）: {}", st.st_mode & 0777, real.string()));
  }
  // The configured path is returned, not the resolved one, so open_store keys its stores by that
  // path.
  return dir;
}

std::expected<std::shared_ptr<SettingsStore>, std::string> open_store(const platform::Environment& env,
                                                                      std::string_view name) {
  // The map is allocated once and never deleted, so no destructor runs for it at exit and the
  // stores it hands out stay reachable through the map for the whole run.
  static std::mutex mu;
  static auto* stores = new std::map<fs::path, std::shared_ptr<SettingsStore>>();  // for the whole run
  auto dir = shell::private_app_data_dir(env);
  if (!dir) return std::unexpected(dir.error());
  const auto file = *dir / name;
  std::lock_guard lock(mu);
  // operator[] makes an empty slot the first time a path is asked for; later calls for the same
  // path get the same shared store, so a value set through one caller is seen by all.
  auto& slot = (*stores)[file];
  // A failed store holds no values (nothing can have been set in it): it is opened afresh.
  if (!slot || slot->open_error()) slot = SettingsStore::open(file);
  return slot;
}

std::optional<RepairAdvice> data_folder_advice(const platform::Environment& env) {
  const fs::path dir = platform::app_data_dir(env);
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  // The resolved path is used when it exists, so the advice names the folder that is actually
  // there.
  const fs::path at = ec ? dir : real;
  return repair_advice(at, true, at);
}

std::string strip_http_scheme(std::string_view text) {
  auto t = platform::trim(text);
  if (t.starts_with("https://")) {
    t.remove_prefix(8);
  } else if (t.starts_with("http://")) {
    t.remove_prefix(7);
  }
  return std::string(platform::trim(t));
}

}  // namespace brelm::desktop_client::shell
