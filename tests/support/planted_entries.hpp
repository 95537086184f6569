#pragma once
// What another process of the user's can leave where the program expects a file of its own: a
// FIFO (an open or a read of it waits for a peer that never comes), a link to /dev/zero (a read
// that never ends), a link to another file (a write through it destroys that file), and a 1 GiB
// sparse file (a whole-file read takes a gigabyte). A site is run against each, on a thread of its
// own, and must answer within its bound, read at most its limit, and leave a link's target as it
// was.
#include "eventually.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace brelm::test {

enum class Planted { Fifo, LinkToDevZero, LinkToOtherFile, SparseGiB };

struct PlantedRow {
  const char* what;
  Planted kind;
};

inline const std::vector<PlantedRow>& planted_rows() {
  static const std::vector<PlantedRow> rows = {
      {"a FIFO", Planted::Fifo},
      {"a link to /dev/zero", Planted::LinkToDevZero},
      {"a link to another file", Planted::LinkToOtherFile},
      {"a 1 GiB sparse file", Planted::SparseGiB},
  };
  return rows;
}

// What a link to another file leads to, and what that file holds.
inline constexpr const char* kPlantedTargetText = "the user's own file\n";

// Where a link to another file leads unless a row says otherwise: "<at>.planted-target".
inline std::filesystem::path planted_target(const std::filesystem::path& at) {
  return std::filesystem::path(at.string() + ".planted-target");
}

// Puts `kind` at `at` (making its folder); a link to another file leads to `target` (by default
// planted_target(at)), which then holds kPlantedTargetText.
inline void plant(const std::filesystem::path& at, Planted kind, std::filesystem::path target = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(at.parent_path());
  std::error_code ec;
  fs::remove(at, ec);
  switch (kind) {
    case Planted::Fifo:
      if (::mkfifo(at.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
      break;
    case Planted::LinkToDevZero:
      fs::create_symlink("/dev/zero", at);
      break;
    case Planted::LinkToOtherFile: {
      if (target.empty()) target = planted_target(at);
      std::ofstream(target, std::ios::binary | std::ios::trunc) << kPlantedTargetText;
      fs::create_symlink(target, at);
      break;
    }
    case Planted::SparseGiB: {
      const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, off_t{1} << 30) != 0) throw std::system_error(errno, std::generic_category(), "sparse");
      ::close(fd);
      break;
    }
  }
}

// The link's target still holds `text` (a row without a link passes).
inline void expect_target_untouched(const std::filesystem::path& at, Planted kind,
                                    const std::string& expected = kPlantedTargetText,
                                    std::filesystem::path target = {}) {
  if (kind != Planted::LinkToOtherFile) return;
  if (target.empty()) target = planted_target(at);
  std::ifstream in(target, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), expected) << "written through the link at " << at;
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
}

// Bytes this process has read so far (all threads): /proc/self/io's rchar.
inline std::uint64_t bytes_read_so_far() {
  std::ifstream in("/proc/self/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    in >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

// Runs `f` on a thread of its own and waits up to `bound`. When it has not answered, a FIFO at
// `fifo` (if any) gets a writer, so that the thread ends and the test fails instead of hanging.
// Also fails when the call read more than `read_limit` bytes.
template <class F>
auto answers_within(F f, std::chrono::milliseconds bound, const std::filesystem::path& fifo,
                    std::uint64_t read_limit = 16 << 20) {
  const std::uint64_t before = bytes_read_so_far();
  auto call = std::async(std::launch::async, std::move(f));
  const bool answered = call.wait_for(bound) == std::future_status::ready;
  if (!answered) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    call.wait();
    if (writer >= 0) ::close(writer);
    if (reader >= 0) ::close(reader);
  }
  EXPECT_TRUE(answered) << "no answer within " << bound.count() << " ms";
  const std::uint64_t read = bytes_read_so_far() - before;
  EXPECT_LE(read, read_limit) << "read " << read << " bytes";
  return call.get();
}

}  // namespace brelm::test
