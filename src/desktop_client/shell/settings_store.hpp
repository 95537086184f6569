#pragma once
// The settings store: one key-value map per file, shared in-process by the web interface (which
// writes it) and the back end (which reads it). A value set is visible to every reader at once,
// before it is saved.
#include <desktop_client/shell/repair_advice.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace brelm::desktop_client::shell {

inline constexpr std::string_view kStoreFileName = "brelm_store.bin";

class SettingsStore {
 public:
  // A store file larger than this is not read, and no save writes one.
  static constexpr std::uint64_t kMaxFileBytes = 256ULL << 20;

  // Reads `file` (a JSON object as text). A missing file gives an empty store. A file that is not
  // a JSON object, or nests deeper than the page's messages may (256 levels), is moved aside to
  // "<file>.unreadable-<UTC time>" (reported by set_aside_file) and the store starts empty; it is
  // never overwritten. So is whatever stands there that is no store file at all: a FIFO, socket
  // or device, a file over kMaxFileBytes, a link loop; the file is opened without waiting and
  // never through a link put in its place. A file that cannot be read just now (a file of mode
  // 000, another user's file such as one a sudo run left, a folder of that name, I/O) leaves the
  // store failed: every access returns that error, advice() says what the user can do, and
  // nothing is moved or written over the file. When `file` is a symbolic link, the regular file
  // it leads to is the one read, set aside and saved; the link stays (a link to anything else is
  // itself set aside). Temporaries of a save that never finished (the program killed while
  // writing) are removed from the store's own folder; where a link leads, nothing is removed.
  static std::shared_ptr<SettingsStore> open(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }
  // The reason the store could not be opened, if it could not.
  const std::optional<std::string>& open_error() const { return open_error_; }
  // What the user can do about a store that could not be opened, when there is a simple remedy.
  const std::optional<RepairAdvice>& advice() const { return advice_; }
  // Where an unreadable file was kept, if one was.
  const std::optional<std::filesystem::path>& set_aside_file() const { return set_aside_; }

  // The value of `key`, or nothing when absent.
  std::expected<std::optional<nlohmann::json>, std::string> get(std::string_view key) const;
  // The whole map.
  std::expected<nlohmann::json, std::string> entries() const;
  std::expected<void, std::string> set(std::string key, nlohmann::json value);
  // True when the key was present.
  std::expected<bool, std::string> erase(std::string_view key);

  // One change that can be taken back when the save meant to write it fails.
  struct Change {
    std::string key;
    std::optional<nlohmann::json> before;  // the key's value before; nothing when absent
    bool made = false;                     // false: an erase of an absent key, nothing to undo
    std::uint64_t generation = 0;
  };
  // Sets `key` to `value`, or erases it when `value` is nothing.
  std::expected<Change, std::string> change(std::string key, std::optional<nlohmann::json> value);
  // Puts the key back as it was, unless anything changed in the store since.
  void take_back(Change change);
  // Whether changes wait to be written: only the tests ask, to see when a save happened.
  bool dirty() const;

  // Writes the map atomically: a 0600 temporary file in the same folder, flushed to disk, then
  // renamed over the store file (over a link's target, beside that target). The folder is
  // created 0700 when missing. A link that leads to something other than a regular file of
  // ours is refused, with the reason logged, and so is a text over kMaxFileBytes. When the write
  // fails, the map stays as it is (unsaved): what was set stays set until a later save writes it.
  std::expected<void, std::string> save();

 private:
  explicit SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}
  // Why a store file could not be read: `unfit` when what stands there is no store file of ours at
  // all (not a regular file, another user's, too large, a link loop), which is set aside;
  // otherwise the system's reason (permissions, I/O), which leaves the store failed.
  struct ReadFailure {
    bool unfit = false;
    std::string reason;
  };
  // The whole file, or why not; an absent file gives nothing.
  static std::expected<std::optional<std::string>, ReadFailure> read_text(const std::filesystem::path& file);
  // Where `file_`'s links lead (`file_` itself when it is none), with what stands there (nothing
  // when absent).
  struct Resolved {
    std::filesystem::path path;
    std::optional<struct stat> st;
  };
  std::expected<Resolved, ReadFailure> resolve_links() const;
  // The file that reading and saving reach: `file_`, or where its links lead; a regular file of
  // ours or none yet.
  std::expected<std::filesystem::path, std::string> real_file() const;
  std::expected<void, std::string> write_file(const std::string& text);
  void remove_save_leftovers() const;

  std::filesystem::path file_;
  std::optional<std::string> open_error_;
  std::optional<RepairAdvice> advice_;
  std::optional<std::filesystem::path> set_aside_;
  mutable std::shared_mutex mu_;
  std::mutex save_mu_;  // one save at a time, so renames land in order
  nlohmann::json map_ = nlohmann::json::object();
  std::uint64_t generation_ = 0;        // bumped by every change
  std::uint64_t saved_generation_ = 0;  // the generation last written
  bool told_link_ = false;              // the save through a link was logged
};

}  // namespace brelm::desktop_client::shell
