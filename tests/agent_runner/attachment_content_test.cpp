/*
 * Tests for turning attachments into the agent's content blocks. Each attachment is given as a
 * file path, inline Base64 or a URL. ProjectDir gives every case a temporary project plus a file
 * just outside it, and convert runs convert_attachment to completion on the test thread.
 * LoopbackHttp and SlowHttpServer serve the URL cases and count requests, so a test can prove a
 * fetch never happened. build_content_blocks drops each failing attachment with a logged warning
 * and keeps the rest in order. DownloadThreads runs the downloads of one or many chats on a
 * bounded set of threads that is separate from the shared BlockingPool.
 */
#include "../support/eventually.hpp"
#include "../support/log_capture.hpp"
#include "../support/loopback.hpp"
#include "../support/run_sync.hpp"
#include "../support/slow_http_server.hpp"
#include "../support/temp_dir.hpp"
#include <agent_runner/attachment_content.hpp>
#include <agent_runner/download_threads.hpp>
#include <platform/base64.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using brelm::test::run_sync;

using namespace brelm::agent_runner;
namespace fs = std::filesystem;
using Kind = AttachmentView::Kind;
using Source = AttachmentView::Source;


// A small HTTP/1.1 server on 127.0.0.1 with canned answers per path. "/hang" sends its headers
// and then nothing until the server stops.
class LoopbackHttp {
 public:
  // Canned answer for one path. With hang set, body is ignored: the headers promise 500 bytes,
  // only seven are sent, and the connection stays open until the server stops, so only the
  // client's own timeout ends the read.
  struct Reply {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::string extra_headers;
    bool hang = false;
  };

  // The serving thread is started last, after fd_ and port_ are set, because serve reads fd_ as
  // soon as it runs. A failed bind throws before any thread exists, so the destructor never joins
  // an unstarted thread.
  explicit LoopbackHttp(std::map<std::string, Reply> routes) : routes_(std::move(routes)) {
    const brelm::test::LoopbackSocket s = brelm::test::listen_loopback({.reuse_address = true});
    if (s.fd < 0) throw std::runtime_error("bind");
    fd_ = s.fd;
    port_ = s.port;
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the join so that serve's 50 ms poll loop and any handler stuck in a hang
  // reply both notice it and return. The listener is closed only after the join, so serve never
  // polls a closed descriptor.
  ~LoopbackHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Built from the port that was actually bound, so tests never depend on a fixed port.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // operator[] inserts a zero for a path never requested, so an unfetched path reads 0. The URL
  // test uses this to show that document links are never downloaded.
  int hits(const std::string& path) {
    std::lock_guard l(mu_);
    return hits_[path];
  }

 private:
  // The 50 ms poll timeout bounds how long the loop can miss stop_. Each connection gets its own
  // thread, so a hanging reply cannot block later requests. All connection threads are joined
  // before serve returns.
  void serve() {
    std::vector<std::thread> conns;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns.emplace_back([this, c] { handle(c); });
    }
    for (auto& t : conns) t.join();
  }
  // Reads until the blank line that ends the headers. It gives up on EOF or stop; the body is
  // never read.
  void handle(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (stop_) break;
      if (::poll(&p, 1, 50) <= 0) continue;
      auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    // The path is the text between the first two spaces. Example: "GET /ok.txt HTTP/1.1" gives sp1
    // = 3 and sp2 = 11, so substr(4, 7) is "/ok.txt". A request with no space is counted under the
    // empty path.
    auto sp1 = req.find(' ');
    auto sp2 = req.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard l(mu_);
      ++hits_[path];
    }
    auto it = routes_.find(path);
    // Any path not in routes_ gets a 404 whose body is "nope". That is what the "/missing" case in
    // the URL test receives.
    Reply r = it == routes_.end() ? Reply{404, "text/plain", "nope", "", false} : it->second;
    // The reason phrase is a fixed placeholder. extra_headers must carry their own trailing CRLF,
    // because the header block is closed right after them.
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                       "\r\nConnection: close\r\n" + r.extra_headers;
    if (r.hang) {
      // The 500-byte length against a 7-byte body leaves 493 bytes outstanding, so the client
      // keeps waiting rather than seeing a complete reply.
      head += "Content-Length: 500\r\n\r\npartial";
      brelm::test::send_all(c, head);
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      // Content-Length matches the body exactly, so the client can end the read without waiting
      // for the close.
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
      brelm::test::send_all(c, head + r.body);
    }
    ::close(c);
  }
  // routes_ is only read after construction, so handler threads use it without the lock. hits_ is
  // guarded by mu_. stop_ is atomic because serve and every handler thread read it.
  std::map<std::string, Reply> routes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
};

// Fixture layout: the temporary root holds secret.txt, and the project sits one level below it.
// Every path that escapes the project therefore has a real file to reach, and a refusal cannot
// just mean the file is missing.
class ProjectDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    project_ = root_ / "project";
    fs::create_directories(project_ / "docs");
    write(root_ / "secret.txt", "outside");
  }
  // Opens in binary mode and truncates, so byte strings with NUL or high bytes are written
  // unchanged.
  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // url and inline64 reuse this builder and swap only source. source_value therefore holds a path,
  // Base64 data or a URL depending on the source.
  static AttachmentView file(Kind k, std::string id, std::string path, std::string mime = "") {
    AttachmentView v;
    v.kind = k;
    v.id = std::move(id);
    v.source = Source::FilePath;
    v.source_value = std::move(path);
    v.mime_type = std::move(mime);
    return v;
  }
  static AttachmentView inline64(Kind k, std::string id, std::string data, std::string mime = "") {
    auto v = file(k, std::move(id), std::move(data), std::move(mime));
    v.source = Source::Base64;
    return v;
  }
  static AttachmentView url(Kind k, std::string id, std::string u, std::string mime = "") {
    auto v = file(k, std::move(id), std::move(u), std::move(mime));
    v.source = Source::Url;
    return v;
  }
  // The outcome has two layers. The outer one fails with an error; the inner optional is empty
  // when the attachment is simply not loaded. Tests check the outer layer first with has_value.
  ConvertOutcome convert(AttachmentView v, AttachmentFetchLimits limits = {}) {
    return run_sync(convert_attachment(std::move(v), project_, pool_, threads_, limits));
  }
  brelm::test::TempDir tmp_{"brelm-attach"};
  fs::path root_, project_;
  brelm::platform::BlockingPool pool_{brelm::platform::kBlockingThreads};
  // One download thread, so URL downloads in the fixture's tests run one at a time.
  DownloadThreads threads_{1};
};

// The decoder rejects malformed input instead of repairing it. The round-trip loop uses lengths 0
// to 3, which cover zero, two and one padding characters, plus NUL and high bytes.
TEST(AttachmentHelpers, Base64IsStrict) {
  struct Case { std::string in; std::optional<std::string> out; };
  const std::vector<Case> cases{
      {"", std::string()},
      {"aGk=", std::string("hi")},
      {"aGVsbG8=", std::string("hello")},
      {"aGVsbA==", std::string("hell")},
      {"aGk", std::nullopt},          // padding missing
      {"aGl=", std::nullopt},         // non-zero trailing bits
      {"aG k=", std::nullopt},        // whitespace
      {"aGk=\n", std::nullopt},
      {"a===", std::nullopt},
      {"aGk=aGk=", std::nullopt},     // padding inside
      {"aG-k", std::nullopt},         // URL-safe alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(brelm::platform::base64_decode(c.in), c.out) << c.in;
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(brelm::platform::base64_decode(brelm::platform::base64_encode(s)), s);
  }
}

// A declared charset is honoured, even when quoted. A missing, unknown or malformed media type
// falls back to UTF-8 with replacement. A byte order mark overrides the declared charset and is
// removed from the result.
TEST(AttachmentHelpers, TextBodyDecodingFollowsCharsetAndBom) {
  EXPECT_EQ(decode_text_body("caf\xe9", "text/plain; charset=ISO-8859-1"), "caf\xc3\xa9");
  EXPECT_EQ(decode_text_body("caf\xe9", "text/plain; charset=\"latin1\""), "caf\xc3\xa9");
  EXPECT_EQ(decode_text_body("caf\xe9", "text/plain"), "caf\xef\xbf\xbd");  // UTF-8, replaced
  EXPECT_EQ(decode_text_body("caf\xe9", "not a media type; charset=latin1"), "caf\xef\xbf\xbd");
  EXPECT_EQ(decode_text_body("caf\xe9", "text/plain; charset=no-such-label"), "caf\xef\xbf\xbd");
  EXPECT_EQ(decode_text_body(std::string("\xff\xfeh\0i\0", 6), "text/plain; charset=latin1"), "hi");
  EXPECT_EQ(decode_text_body(std::string("\xfe\xff\0h\0i", 6), ""), "hi");
  EXPECT_EQ(decode_text_body("\xef\xbb\xbfok", "text/plain; charset=latin1"), "ok");
  EXPECT_EQ(decode_text_body("\xc4\xe3\xba\xc3", "text/html; charset=gbk"), "\xe4\xbd\xa0\xe5\xa5\xbd");
}

// Each refusal here is "not loaded", never an error. Archive extensions are refused whatever their
// letter case, as are bytes that are not UTF-8 and missing files. A name with no extension is read
// as text.
TEST_F(ProjectDir, TextFilesAreReadOrRefused) {
  write(project_ / "notes.md", "hello 你好");
  write(project_ / "README", "no extension");
  write(project_ / "bundle.tar.gz", "x");
  write(project_ / "BUNDLE.ZIP", "x");
  write(project_ / "binary.txt", "\xff\xfe\x00");
  struct Case { std::string path; std::optional<std::string> text; };
  const std::vector<Case> cases{
      {"notes.md", "hello 你好"},
      {"README", "no extension"},
      {"bundle.tar.gz", std::nullopt},
      {"BUNDLE.ZIP", std::nullopt},
      {"binary.txt", std::nullopt},
      {"missing.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = convert(file(Kind::Text, "t", c.path));
    ASSERT_TRUE(out.has_value()) << c.path;  // never an error: not loaded at most
    if (c.text) {
      ASSERT_TRUE(out->has_value()) << c.path;
      EXPECT_EQ(**out, (nlohmann::json{{"type", "text"}, {"text", *c.text}}));
    } else {
      EXPECT_FALSE(out->has_value()) << c.path;
    }
  }
}

// Paths are judged after resolving "..", absolute paths and symlinks. Anything whose target lies
// outside the project is refused, while absolute paths and links that stay inside are accepted.
TEST_F(ProjectDir, FilePathsStayInsideTheProject) {
  write(project_ / "docs" / "in.txt", "inside");
  fs::create_symlink(root_ / "secret.txt", project_ / "link.txt");
  fs::create_symlink(project_ / "docs" / "in.txt", project_ / "inner_link.txt");
  const std::vector<std::pair<std::string, bool>> cases{
      {"../secret.txt", false},
      {"docs/../../secret.txt", false},
      {(root_ / "secret.txt").string(), false},
      {"link.txt", false},  // a link that leads out
      {"/etc/hostname", false},
      {"docs/../docs/in.txt", true},
      {(project_ / "docs" / "in.txt").string(), true},
      {"inner_link.txt", true},
  };
  for (const auto& [path, allowed] : cases) {
    auto out = convert(file(Kind::Text, "t", path));
    ASSERT_TRUE(out.has_value()) << path;
    EXPECT_EQ(out->has_value(), allowed) << path;
    if (allowed) {
      EXPECT_EQ((**out)["text"], "inside");
    }
  }
}

// A FIFO in the project (an agent there can make one) is refused at once for every kind: a
// blocking open would hold a pool thread, the chat and the runner's stop until a writer came.
// A file over the size cap is refused too.
TEST_F(ProjectDir, OnlyRegularFilesWithinTheCapAreRead) {
  // The FIFO has no writer. Any conversion that opened it blocking would wait forever, which is
  // what the timeout below detects.
  ASSERT_EQ(::mkfifo((project_ / "pipe.txt").c_str(), 0600), 0);
  write(project_ / "big.txt", std::string(4096, 'b'));
  write(project_ / "small.txt", "small");
  AttachmentFetchLimits limits;
  // The 4096-byte files exceed this 1024-byte cap, while "small.txt" fits.
  limits.max_bytes = 1024;
  struct Case { AttachmentView view; bool loaded; };
  const std::vector<Case> cases{
      {file(Kind::Text, "fifo-text", "pipe.txt"), false},
      {file(Kind::Image, "fifo-image", "pipe.txt", "image/png"), false},
      {file(Kind::Audio, "fifo-audio", "pipe.txt", "audio/wav"), false},
      {file(Kind::Document, "fifo-doc", "pipe.txt", "text/plain"), false},
      {file(Kind::Document, "fifo-bin", "pipe.txt", "application/pdf"), false},
      {file(Kind::Text, "big", "big.txt"), false},
      {file(Kind::Image, "big-image", "big.txt", "image/png"), false},
      {file(Kind::Text, "small", "small.txt"), true},
  };
  // The async task captures by reference. The stuck branch therefore waits for it before
  // continuing, so the lambda never outlives c.
  for (const auto& c : cases) {
    // Run apart, so that a conversion stuck in open() fails the case instead of hanging the test.
    auto done = std::async(std::launch::async, [&] { return convert(c.view, limits); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << c.view.id << " still waits after 60 s";
      // A writer releases the stuck open so that the test can end.
      const int w = ::open((project_ / "pipe.txt").c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      done.wait();
      continue;
    }
    auto out = done.get();
    ASSERT_TRUE(out.has_value()) << c.view.id;
    EXPECT_EQ(out->has_value(), c.loaded) << c.view.id;
  }
}

// A file image is Base64-encoded and carries its absolute path as uri. A file document becomes a
// resource: UTF-8 text goes in text, anything else goes in blob as Base64.
TEST_F(ProjectDir, ImagesAudioAndDocumentsFromFilesAndBase64) {
  write(project_ / "pic.png", std::string("\x89PNG\0\x01", 6));
  write(project_ / "a.wav", "RIFF");
  write(project_ / "doc.md", "# title");
  write(project_ / "bad.md", "\xff\xfe");
  write(project_ / "doc.pdf", "%PDF");
  const auto png = brelm::platform::base64_encode(std::string("\x89PNG\0\x01", 6));
  const auto path_of = [&](const char* n) { return (project_ / n).string(); };

  auto img = convert(file(Kind::Image, "i", "pic.png", "image/png"));
  ASSERT_TRUE(img && *img);
  EXPECT_EQ(**img, (nlohmann::json{{"type", "image"}, {"data", png}, {"mimeType", "image/png"},
                                   {"uri", path_of("pic.png")}}));

  // Inline image data is passed on as received, even when it is not Base64, and has no uri.
  auto img64 = convert(inline64(Kind::Image, "i", "not base64!", "image/jpeg"));
  ASSERT_TRUE(img64 && *img64);
  EXPECT_EQ(**img64, (nlohmann::json{{"type", "image"}, {"data", "not base64!"}, {"mimeType", "image/jpeg"}}));

  auto audio = convert(file(Kind::Audio, "a", "a.wav", "audio/wav"));
  ASSERT_TRUE(audio && *audio);
  EXPECT_EQ(**audio, (nlohmann::json{{"type", "audio"}, {"data", brelm::platform::base64_encode("RIFF")}, {"mimeType", "audio/wav"}}));

  auto md = convert(file(Kind::Document, "d", "doc.md", "text/markdown"));
  ASSERT_TRUE(md && *md);
  EXPECT_EQ((**md)["resource"], (nlohmann::json{{"uri", path_of("doc.md")}, {"mimeType", "text/markdown"},
                                                  {"text", "# title"}}));
  auto bad_md = convert(file(Kind::Document, "d", "bad.md", "text/markdown"));
  ASSERT_TRUE(bad_md && *bad_md);
  EXPECT_EQ((**bad_md)["resource"]["blob"], brelm::platform::base64_encode("\xff\xfe"));
  auto pdf = convert(file(Kind::Document, "d", "doc.pdf", "application/pdf"));
  ASSERT_TRUE(pdf && *pdf);
  EXPECT_EQ((**pdf)["resource"]["blob"], brelm::platform::base64_encode("%PDF"));

  // Documents inline: text types are decoded when they are UTF-8, everything else is passed on.
  auto text_doc = convert(inline64(Kind::Document, "doc1", brelm::platform::base64_encode("plain"), "text/plain"));
  ASSERT_TRUE(text_doc && *text_doc);
  EXPECT_EQ((**text_doc)["resource"],
            (nlohmann::json{{"uri", "base64://doc1"}, {"mimeType", "text/plain"}, {"text", "plain"}}));
  const auto not_utf8 = brelm::platform::base64_encode("\xff\xfe");
  auto blob_doc = convert(inline64(Kind::Document, "doc2", not_utf8, "text/plain"));
  ASSERT_TRUE(blob_doc && *blob_doc);
  EXPECT_EQ((**blob_doc)["resource"]["blob"], not_utf8);
  // The MIME type is compared case-sensitively. "Text/plain" is treated as non-text, so the
  // invalid Base64 is passed on as a blob, while "text/plain" below must decode and the same data
  // is an error.
  auto capital = convert(inline64(Kind::Document, "doc3", "%%%", "Text/plain"));
  ASSERT_TRUE(capital && *capital);
  EXPECT_EQ((**capital)["resource"]["blob"], "%%%");
  EXPECT_FALSE(convert(inline64(Kind::Document, "doc4", "%%%", "text/plain")).has_value());

  // Inline text must be strict Base64 of UTF-8.
  auto txt = convert(inline64(Kind::Text, "t", brelm::platform::base64_encode("héllo")));
  ASSERT_TRUE(txt && *txt);
  EXPECT_EQ((**txt)["text"], "héllo");
  // Missing padding is rejected by the strict decoder. The next case decodes cleanly but yields an
  // incomplete UTF-8 sequence, and is rejected as well.
  EXPECT_FALSE(convert(inline64(Kind::Text, "t", "aGk")).has_value());
  EXPECT_FALSE(convert(inline64(Kind::Text, "t", brelm::platform::base64_encode("\xc3"))).has_value());
}

TEST_F(ProjectDir, UrlAttachmentsAreBoundedAndNeedSuccess) {
  LoopbackHttp http({
      {"/ok.txt", {200, "text/plain; charset=iso-8859-1", "caf\xe9", "", false}},
      {"/pic", {200, "image/png", "PNGDATA", "", false}},
      {"/big", {200, "text/plain", std::string(4096, 'x'), "", false}},
      {"/hang", {200, "text/plain", "", "", true}},
      {"/moved", {302, "text/plain", "", "Location: file:///etc/passwd\r\n", false}},
      {"/error", {500, "text/html", "<h1>oops</h1>", "", false}},
  });
  // The 1024-byte cap and the 2 s timeouts keep the failing cases below short. "/big" is four
  // times the cap, and "/hang" is cut off by the 2 s total timeout.
  AttachmentFetchLimits limits;
  limits.max_bytes = 1024;
  limits.total_timeout = std::chrono::seconds(2);
  limits.connect_timeout = std::chrono::seconds(2);

  // The charset comes from the response's Content-Type, so the Latin-1 body arrives as UTF-8 text.
  auto text = convert(url(Kind::Text, "t", http.url("/ok.txt")), limits);
  ASSERT_TRUE(text && *text) << (text ? "" : text.error());
  EXPECT_EQ((**text)["text"], "café");

  auto img = convert(url(Kind::Image, "i", http.url("/pic"), "image/png"), limits);
  ASSERT_TRUE(img && *img);
  EXPECT_EQ(**img, (nlohmann::json{{"type", "image"}, {"data", brelm::platform::base64_encode("PNGDATA")},
                                   {"mimeType", "image/png"}, {"uri", http.url("/pic")}}));

  // Each of these is an error naming the cause; none blocks the caller for long.
  for (const char* path : {"/missing", "/error", "/big", "/hang", "/moved"}) {
    auto out = convert(url(Kind::Text, "t", http.url(path)), limits);
    EXPECT_FALSE(out.has_value()) << path;
  }
  // Only http URLs with a host are fetched. Other schemes, text that is not a URL and a URL with
  // no host are errors.
  for (const char* bad : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url", "http://"}) {
    EXPECT_FALSE(convert(url(Kind::Image, "i", bad, "image/png"), limits).has_value()) << bad;
  }

  // A document URL becomes a link and is never fetched.
  auto link = convert(url(Kind::Document, "d", http.url("/doc.pdf"), "application/pdf"), limits);
  ASSERT_TRUE(link && *link);
  EXPECT_EQ(**link, (nlohmann::json{{"type", "resource_link"}, {"name", "document"},
                                    {"uri", http.url("/doc.pdf")}, {"mimeType", "application/pdf"}}));
  // With filename set, it becomes both title and name. Without it, name defaults to "document".
  // size and description are copied as given.
  auto named = url(Kind::Document, "d", http.url("/r.pdf"), "application/pdf");
  named.filename = "r.pdf";
  named.description = "report";
  named.size = 42;
  auto link2 = convert(named, limits);
  ASSERT_TRUE(link2 && *link2);
  EXPECT_EQ((**link2)["title"], "r.pdf");
  EXPECT_EQ((**link2)["name"], "r.pdf");
  EXPECT_EQ((**link2)["size"], 42);
  EXPECT_EQ((**link2)["description"], "report");
  EXPECT_EQ(http.hits("/doc.pdf") + http.hits("/r.pdf"), 0);
}

TEST_F(ProjectDir, FailingAttachmentsAreSkippedAndTheRestKept) {
  LoopbackHttp http({{"/hang", {200, "text/plain", "", "", true}}});
  AttachmentFetchLimits limits;
  // The one-second total timeout bounds how long the "/hang" download can hold the chat.
  limits.total_timeout = std::chrono::seconds(1);
  write(project_ / "a.txt", "first");
  // Three of these fail in different ways: a path that escapes the project, a stalled download,
  // and invalid Base64. Only the first and last survive, in their original order.
  std::vector<AttachmentView> list{
      file(Kind::Text, "1", "a.txt"),
      file(Kind::Text, "2", "../secret.txt"),
      url(Kind::Text, "3", http.url("/hang")),
      inline64(Kind::Text, "4", "%%"),
      inline64(Kind::Text, "5", brelm::platform::base64_encode("last")),
  };
  auto blocks = run_sync(build_content_blocks(std::move(list), project_, pool_, threads_, limits));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]["text"], "first");
  EXPECT_EQ(blocks[1]["text"], "last");

  EXPECT_TRUE(run_sync(build_content_blocks(std::vector<AttachmentView>{}, project_, pool_, threads_, limits)).empty());
}

// A chat that names one large file many times (or very many attachments) holds no more than its
// bound: what is beyond it is left out with a warning each, and nothing beyond it is read.
TEST_F(ProjectDir, OneChatsAttachmentsAreBoundedTogether) {
  write(project_ / "big.bin", std::string(300 * 1024, '\x7f'));  // 400 KiB as Base64
  // Each copy of the file is 400 KiB once encoded. Two copies make 800 KiB; a third would reach
  // 1200 KiB, past the 1 MiB total. So copy-2 through copy-4 are refused, "small" still fits, and
  // "seventh" exceeds the count of six.
  AttachmentFetchLimits limits;
  limits.max_bytes = 512 * 1024;
  limits.max_total_bytes = 1024 * 1024;
  limits.max_count = 6;
  std::vector<AttachmentView> list;
  for (int i = 0; i < 5; ++i) list.push_back(file(Kind::Image, "copy-" + std::to_string(i), "big.bin", "image/png"));
  list.push_back(inline64(Kind::Text, "small", brelm::platform::base64_encode("fits")));
  list.push_back(inline64(Kind::Text, "seventh", brelm::platform::base64_encode("one too many")));
  brelm::test::LogCapture log;
  auto blocks = run_sync(build_content_blocks(std::move(list), project_, pool_, threads_, limits));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]["type"], "image");
  EXPECT_EQ(blocks[1]["type"], "image");
  EXPECT_EQ(blocks[2]["text"], "fits");
  std::size_t held = 0;
  for (const auto& b : blocks) held += b.dump().size();
  // The extra 4096 bytes allow for JSON keys and quotes around the Base64 payloads.
  EXPECT_LE(held, limits.max_total_bytes + 4096);
  for (const char* id : {"copy-2", "copy-3", "copy-4", "seventh"}) {
    EXPECT_EQ(log.count(std::string("⚠️ 附件无法加载，已忽略: attachment_id=") + id), 1u) << id << "\n" << log.text();
  }
  // The third copy is refused by what is left of the bound (its size is read, not its bytes).
  EXPECT_NE(log.text().find("bytes left of this chat's attachment bound of 1048576 bytes"), std::string::npos)
      << log.text();
  EXPECT_EQ(log.count("本次对话的附件超过 6 个，已忽略: attachment_id=seventh"), 1u) << log.text();
}

// Downloads of one chat: a server that trickles ends each one by the low-speed limit, and the
// chat's downloads together end at the chat's bound; none runs on the shared pool, whose one
// thread stays free for other work meanwhile.
TEST_F(ProjectDir, OneChatsDownloadsAreBoundedAndLeaveTheSharedPoolFree) {
  brelm::test::SlowHttpServer http;
  // low_speed_time ends each trickling download after one second of low throughput.
  // chat_fetch_time caps the chat's downloads together at 2.5 s, so the later downloads hit the
  // chat bound.
  http.set("/trickle", {200, std::string(4096, 'x'), 1, std::chrono::milliseconds(500), std::nullopt});
  AttachmentFetchLimits limits;
  limits.total_timeout = std::chrono::seconds(60);
  limits.low_speed_time = std::chrono::seconds(1);
  limits.chat_fetch_time = std::chrono::milliseconds(2500);
  std::vector<AttachmentView> list;
  for (int i = 0; i < 5; ++i) list.push_back(url(Kind::Image, "slow-" + std::to_string(i), http.url("/trickle"), "image/png"));
  // The shared pool has one thread. If a download ran on it, the other task below could not run
  // within 30 s.
  brelm::platform::BlockingPool shared(1);
  brelm::test::LogCapture log;
  auto building = std::async(std::launch::async, [&] {
    return run_sync(build_content_blocks(std::move(list), project_, shared, threads_, limits));
  });
  // While the chat downloads, the shared pool answers at once.
  ASSERT_TRUE(brelm::test::eventually([&] { return http.hits("/trickle") > 0; }));
  auto other = std::async(std::launch::async, [&] { return run_sync(shared.run([] { return 7; })); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the shared pool is held";
  EXPECT_EQ(other.get(), 7);
  ASSERT_EQ(building.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_TRUE(building.get().empty());
  EXPECT_NE(log.text().find("attachment_id=slow-0, error=transfer slower than 1024 bytes/s for 1 s"),
            std::string::npos) << log.text();
  EXPECT_EQ(log.count("本次对话的附件下载已超过总时限 2 秒，已忽略: attachment_id=slow-4"), 1u) << log.text();
  // Fewer than five requests means at least one download was refused by the chat bound before it
  // ever connected.
  EXPECT_LT(http.hits("/trickle"), 5);
}

// The bound counts what the agent gets: a text of control characters is sent escaped ("\u0001",
// six bytes each), so 300 KiB of them take 1.8 MiB of a bound of 1 MiB; the same size of plain
// text fits.
TEST_F(ProjectDir, AttachmentsCountAsTheyAreSent) {
  // Both files hold 300 KiB, but once escaped the control characters take 1.8 MiB, more than the
  // whole 1 MiB bound. Only "plain" is kept.
  write(project_ / "controls.txt", std::string(300 * 1024, '\x01'));
  write(project_ / "plain.txt", std::string(300 * 1024, 'a'));
  AttachmentFetchLimits limits;
  limits.max_total_bytes = 1024 * 1024;
  std::vector<AttachmentView> list{file(Kind::Text, "controls", "controls.txt"), file(Kind::Text, "plain", "plain.txt")};
  brelm::test::LogCapture log;
  auto blocks = run_sync(build_content_blocks(std::move(list), project_, pool_, threads_, limits));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["text"].get<std::string>().size(), 300u * 1024);
  EXPECT_EQ(log.count("本次对话的附件合计超过 1048576 字节，已忽略: attachment_id=controls"), 1u) << log.text();
  std::size_t sent = 0;
  for (const auto& b : blocks) sent += b.dump().size();
  EXPECT_LE(sent, limits.max_total_bytes);
  // json_text_bytes must equal the serialized size exactly. The next case covers quote, backslash,
  // newline, DEL and CJK escaping, numbers, arrays, true and null.
  EXPECT_EQ(json_text_bytes(blocks[0]), blocks[0].dump().size());
  const brelm::shared_types::acp::Json escapes{{"t", "\x01\"\\\n\x7f中"}, {"n", 7}, {"a", {true, nullptr}}};
  EXPECT_EQ(json_text_bytes(escapes), escapes.dump().size());
}

// Many chats' downloads share a bounded set of threads of their own: a dozen chats whose server
// trickles never make more than that many download threads, a download that waits its turn past
// its chat's bound is left out with its warning, every chat ends, and the shared pool stays free.
TEST_F(ProjectDir, ManyChatsDownloadOnABoundedSetOfThreads) {
  brelm::test::SlowHttpServer http;
  http.set("/trickle", {200, std::string(4096, 'x'), 1, std::chrono::milliseconds(500), std::nullopt});
  AttachmentFetchLimits limits;
  limits.low_speed_time = std::chrono::seconds(1);
  limits.chat_fetch_time = std::chrono::seconds(3);
  DownloadThreads threads(3);
  brelm::platform::BlockingPool shared(1);
  brelm::test::LogCapture log;
  std::vector<std::future<std::vector<brelm::shared_types::acp::ContentBlock>>> chats;
  // Twelve chats of two downloads each make 24 downloads on three threads. Each download ends
  // either by the low-speed limit or by its chat's 3 s bound; the final count of 24 warnings
  // checks both together.
  for (int c = 0; c < 12; ++c) {
    std::vector<AttachmentView> list;
    for (int i = 0; i < 2; ++i) {
      list.push_back(url(Kind::Image, "chat" + std::to_string(c) + "-" + std::to_string(i), http.url("/trickle"),
                         "image/png"));
    }
    list.push_back(inline64(Kind::Text, "note" + std::to_string(c), brelm::platform::base64_encode("kept")));
    // The list is moved into the lambda. Everything else is captured by reference and stays valid,
    // because chats is declared last and the destructors of its async futures block before
    // anything it uses is destroyed.
    chats.push_back(std::async(std::launch::async, [&, list = std::move(list)]() mutable {
      return run_sync(build_content_blocks(std::move(list), project_, shared, threads, limits));
    }));
  }
  ASSERT_TRUE(brelm::test::eventually([&] { return http.hits("/trickle") > 0; }));
  auto other = std::async(std::launch::async, [&] { return run_sync(shared.run([] { return 7; })); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the shared pool is held";
  for (auto& chat : chats) {
    ASSERT_EQ(chat.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    auto blocks = chat.get();
    ASSERT_EQ(blocks.size(), 1u);  // the downloads are left out, the chat goes on
    EXPECT_EQ(blocks[0]["text"], "kept");
  }
  // threads() reports the number of download threads created, which must never exceed the three
  // allowed.
  EXPECT_LE(threads.threads(), 3u);
  EXPECT_EQ(log.count("⚠️ 附件转换失败，已忽略: attachment_id=chat") + log.count("总时限 3 秒，已忽略: attachment_id=chat"),
            24u)
      << log.text();
}

// Downloads are served chat by chat: one chat whose addresses never answer holds at most half of
// the threads, and another chat's download runs at once beside them, not after them.
TEST(DownloadThreadsTurns, OneChatsSlowDownloadsNeverHoldEveryThread) {
  // Ten tasks submitted under one chat key may occupy at most two of the four threads, half of
  // them. A task submitted under another key must start while those two are still blocked.
  DownloadThreads threads(4);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0, slow_done = 0;
  std::atomic<bool> fast_done{false};
  const brelm::platform::CancellationToken token;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(threads.submit(
        [&] {
          std::unique_lock lock(mu);
          most = std::max(most, ++running);
          cv.wait(lock, [&] { return release; });
          --running;
          ++slow_done;
        },
        token, 1));
  }
  // Waits until the first chat holds exactly two threads. At that point the remaining eight of its
  // tasks are queued, and only the other chat's task can take a free thread.
  ASSERT_TRUE(brelm::test::eventually([&] {
    std::lock_guard lock(mu);
    return running == 2;
  }));
  ASSERT_TRUE(threads.submit([&] { fast_done = true; }, token, 2));
  EXPECT_TRUE(brelm::test::eventually([&] { return fast_done.load(); })) << "the other chat waited for the slow one";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(brelm::test::eventually([&] {
    std::lock_guard lock(mu);
    return slow_done == 10;
  }));
  // most records the highest number of the first chat's tasks running at once over the whole run.
  // It must equal two, half of the four threads.
  EXPECT_EQ(most, 2);
}

// shared_types attachment records are mapped to views before conversion. The document URL uses an
// unresolvable host and still succeeds, because documents become links and are not fetched.
TEST_F(ProjectDir, RequestAttachmentsAreReadThroughTheirRecords) {
  write(project_ / "a.txt", "from record");
  using namespace brelm::shared_types;
  std::vector<Attachment> list{
      Attachment{TextAttachment{"t1", AttachmentSource{FilePathSource{"a.txt"}}, std::nullopt, std::nullopt}},
      Attachment{DocumentAttachment{"d1", AttachmentSource{UrlSource{"https://example.invalid/x.pdf"}},
                                    "application/pdf", std::string("x.pdf"), std::nullopt, 7u}},
      Attachment{ImageAttachment{"i1", AttachmentSource{Base64Source{"QUJD", "image/gif"}}, "image/png",
                                 std::nullopt, std::nullopt, std::nullopt}},
  };
  auto blocks = run_sync(build_content_blocks(std::move(list), project_, pool_, threads_));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]["text"], "from record");
  EXPECT_EQ(blocks[1]["type"], "resource_link");
  EXPECT_EQ(blocks[1]["size"], 7);
  // The attachment's own MIME type wins over the one inside the Base64 source.
  EXPECT_EQ(blocks[2]["mimeType"], "image/png");
}

}  // namespace
