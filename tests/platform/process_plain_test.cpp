// How the program starts a child, as only a build without the sanitizers does it: their runtimes
// make the start fork and the guard link dynamically.
#include <platform/process.hpp>

#include "../fixtures/fake_agent/process_probe.hpp"
#include "../support/sanitizers.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
using brelm::platform::spawn;
using brelm::platform::SpawnOptions;

SpawnOptions fake(std::vector<std::string> args) {
  SpawnOptions o;
  o.program = BRELM_FAKE_AGENT_PATH;
  o.args = std::move(args);
  return o;
}

class Process : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(brelm::test::no_children_left()); }
  asio::io_context io;
};

// A start shares our memory until the child's exec rather than copying it: after a fork every
// page of ours would fault on its next write to be copied, which in a large program (the runner,
// the desktop program) costs more than the start itself.
TEST_F(Process, AStartLeavesOurMemoryUncopied) {
  BRELM_SKIP_UNDER_SANITIZERS("sanitizer builds fork");
  constexpr std::size_t kPages = 16384;
  const std::size_t size = kPages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ::madvise(mem, size, MADV_NOHUGEPAGE);  // one fault per page, should any be copied
  std::memset(mem, 1, size);
  for (const bool guarded_start : {false, true}) {
    SCOPED_TRACE(guarded_start);
    auto o = fake({"--silent"});
    if (guarded_start) o.group_guard = BRELM_PROCESS_GUARD_PATH;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto child = spawn(io.get_executor(), o);
    ASSERT_TRUE(child) << child.error().message;
    std::memset(mem, guarded_start ? 2 : 3, size);
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_minflt - before.ru_minflt, static_cast<long>(kPages / 4));
    child->kill_group();
  }
  ::munmap(mem, size);
}

// The guard is exec'd before every child: it is linked statically, so it starts without the
// dynamic loader finding, mapping and relocating the C and C++ runtimes. (The sanitizer runtimes
// cannot be linked so.)
TEST(ProcessGuard, StartsWithoutTheDynamicLoader) {
  BRELM_SKIP_UNDER_SANITIZERS("sanitizer builds link the guard dynamically");
  std::ifstream in(BRELM_PROCESS_GUARD_PATH, std::ios::binary);
  Elf64_Ehdr header{};
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&header), sizeof header));
  ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  ASSERT_EQ(header.e_phentsize, sizeof(Elf64_Phdr));
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff + static_cast<std::uint64_t>(i) * sizeof segment));
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&segment), sizeof segment));
    EXPECT_NE(segment.p_type, PT_INTERP) << "the guard names a dynamic loader";
  }
}

}  // namespace
