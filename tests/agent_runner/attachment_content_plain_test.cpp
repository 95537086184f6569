// What only a build without the sanitizers can show of the attachments: their runtimes reserve the
// address space a test here takes away.
#include "../support/log_capture.hpp"
#include "../support/run_sync.hpp"
#include "../support/sanitizers.hpp"
#include "../support/slow_http_server.hpp"
#include "../support/temp_dir.hpp"
#include <agent_runner/attachment_content.hpp>
#include <agent_runner/download_threads.hpp>
#include <platform/base64.hpp>
#include <platform/blocking_pool.hpp>
#include <platform/http_client.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

namespace {

using brelm::test::run_sync;
using namespace brelm::agent_runner;
namespace fs = std::filesystem;
using Kind = AttachmentView::Kind;
using Source = AttachmentView::Source;

class ProjectDir : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(project_); }
  static AttachmentView view(Kind k, std::string id, Source source, std::string value) {
    AttachmentView v;
    v.kind = k;
    v.id = std::move(id);
    v.source = source;
    v.source_value = std::move(value);
    return v;
  }
  brelm::test::TempDir tmp_{"brelm-attach"};
  fs::path project_ = tmp_.path() / "project";
  brelm::platform::BlockingPool pool_{brelm::platform::kBlockingThreads};
};

// A download that cannot start (no thread can be made: the address space is used up) is that
// attachment's warning; the chat goes on with the rest, and nothing ends the program.
TEST_F(ProjectDir, ADownloadThatCannotStartIsThatAttachmentsWarning) {
  BRELM_SKIP_UNDER_SANITIZERS("the sanitizers reserve the address space this test takes away");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  brelm::test::SlowHttpServer http;
  http.set("/file", {200, "never fetched", 64 * 1024, std::chrono::milliseconds(0), std::nullopt});
  const std::string address = http.url("/file");
  const auto child = [&] {
    brelm::platform::http_client_init();
    DownloadThreads threads(2);
    std::vector<AttachmentView> list{
        view(Kind::Text, "far", Source::Url, address),
        view(Kind::Text, "near", Source::Base64, brelm::platform::base64_encode("kept"))};
    brelm::test::LogCapture log;
    try {
      // The address space as it is now, and 7 MiB more: no thread stack (8 MiB) fits.
      std::size_t used = 0;
      {
        std::ifstream status("/proc/self/statm");
        status >> used;
      }
      const rlim_t cap = static_cast<rlim_t>(used) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (7u << 20);
      const rlimit lim{cap, cap};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
      auto blocks = run_sync(build_content_blocks(std::move(list), project_, pool_, threads));
      const bool warned = log.count("附件转换失败，已忽略: attachment_id=far, error=无法启动附件下载") == 1;
      std::_Exit(blocks.size() == 1 && blocks[0]["text"] == "kept" && threads.threads() == 0 && warned ? 0 : 1);
    } catch (const std::bad_alloc&) {
      std::_Exit(4);
    } catch (...) {
      std::_Exit(2);
    }
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
