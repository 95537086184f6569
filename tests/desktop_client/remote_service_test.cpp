// Calls of the remote service for the page: which addresses may be reached, what comes back, and
// that no call waits without end.
#include "support/registration_standin.hpp"

#include "../support/loopback.hpp"

#include <desktop_client/shell/remote_service.hpp>

#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

namespace {

namespace shell = brelm::desktop_client::shell;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(RemoteService, HttpsIsRequiredExceptOnThisComputer) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;  // nullptr: refused
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://example.com", "/api/sandbox/config/reg", "https://example.com/api/sandbox/config/reg"},
           {"https://example.com/base///", "/api/x", "https://example.com/base/api/x"},
           {"HTTPS://Example.com:8443", "/api/x", "HTTPS://Example.com:8443/api/x"},
           {"http://127.0.0.1:8080", "/api/x", "http://127.0.0.1:8080/api/x"},
           {"http://127.3.2.1", "/api/x", "http://127.3.2.1/api/x"},
           {"http://localhost:1/", "/api/x", "http://localhost:1/api/x"},
           {"HTTP://LocalHost", "/api/x", "HTTP://LocalHost/api/x"},
           {"http://[::1]:9000", "/api/x", "http://[::1]:9000/api/x"},
           {"http://example.com", "/api/x", nullptr},
           {"http://127.0.0.1.example.com", "/api/x", nullptr},
           {"http://localhost.example.com", "/api/x", nullptr},
           {"http://10.0.0.1", "/api/x", nullptr},
           {"ftp://127.0.0.1", "/api/x", nullptr},
           {"example.com", "/api/x", nullptr},
           {"https://", "/api/x", nullptr},
           {"https://user:pw@example.com", "/api/x", nullptr},
           {"https://example.com?a=1", "/api/x", nullptr},
           {"https://exa mple.com", "/api/x", nullptr},
           {"https://example.com", "api/x", nullptr},
           {"https://example.com", "/api/x?y=1", nullptr},
           {"https://example.com", "/api/x y", nullptr},
       }) {
    auto url = shell::remote_service_url(c.base, c.path);
    if (c.url) {
      ASSERT_TRUE(url) << c.base << " " << c.path << ": " << url.error();
      EXPECT_EQ(*url, c.url);
    } else {
      EXPECT_FALSE(url) << c.base << " " << c.path << " -> " << *url;
    }
  }
  // Hostile and unusual addresses: the host that decides is the one the request goes to. The last
  // line holds addresses no request could go to (no host, or one the request itself refuses).
  for (const char* base :
       {"http://127.0.0.1.example.com/", "http://127.0.0.1x", "http://127.0.0.1:80.example.com",
        "http://127.0.0.1\\@example.com", "http://127.0.0.1%2f@example.com", "http://127.0.0.1#@example.com",
        "http://example.com#@127.0.0.1", "http://@127.0.0.1", "https://example.com?", "http://localhost.",
        "http://[::ffff:127.0.0.1]", "http://[v1.x]", "http://127.0.0.1:99999", "https://example.com:65536",
        "http:/127.0.0.1", "https:///example.com", "https://example.com#", "https://exa|mple.com"}) {
    EXPECT_FALSE(shell::remote_service_url(base, "/api/x")) << base;
  }
  // A loopback number in any form the request reads as one, an empty or padded port.
  for (const char* base : {"http://127.1", "http://0x7f.0.0.1:8080", "http://2130706433", "http://127.0.0.%31",
                           "http://LOCALHOST:1", "http://127.0.0.1:", "https://example.com:00443"}) {
    auto url = shell::remote_service_url(base, "/api/x");
    ASSERT_TRUE(url) << base << ": " << url.error();
    EXPECT_EQ(*url, std::string(base) + "/api/x");
  }
  auto refused = shell::remote_service_url("http://example.com", "/api/x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("https"), std::string::npos) << refused.error();
}

TEST(RemoteService, PostsJsonAndAnswersAnyStatusAsIs) {
  brelm::test::RegistrationStandIn service;
  service.answer_success({{"configKey", "k-1"}});
  const json body = {{"username", "alice"}, {"password", "123456"}};
  auto ok = shell::remote_service_call({{"baseUrl", service.base_url() + "/"}, {"path", "/api/sandbox/config/reg"}, {"body", body.dump()}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["status"], 200);
  EXPECT_EQ((*ok)["statusText"], "OK");
  EXPECT_EQ(json::parse((*ok)["body"].get<std::string>())["data"]["configKey"], "k-1");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/sandbox/config/reg");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].json(), body);

  // An HTTP error is an answer, with its status and reason, for the page to word.
  service.answer_status(503, "Service Unavailable", "busy");
  auto unavailable = shell::remote_service_call({{"baseUrl", service.base_url()}, {"path", "/api/sandbox/config/reg"}, {"body", body.dump()}});
  ASSERT_TRUE(unavailable) << unavailable.error();
  EXPECT_EQ(*unavailable, (json{{"status", 503}, {"statusText", "Service Unavailable"}, {"body", "busy"}}));

  // Arguments are checked before anything is sent.
  EXPECT_FALSE(shell::remote_service_call({{"path", "/api/x"}}));
  EXPECT_FALSE(shell::remote_service_call({{"baseUrl", "http://example.com"}, {"path", "/api/x"}, {"body", "{}"}}));
  EXPECT_FALSE(shell::remote_service_call({{"baseUrl", service.base_url()}, {"path", "/api/x"}, {"body", "{not json"}}));
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST(RemoteService, ASilentServiceEndsInAnErrorNotAWait) {
  // A listening socket that accepts (in the kernel) and never answers.
  const brelm::test::LoopbackSocket silent_socket = brelm::test::listen_loopback({.backlog = 4});
  ASSERT_GE(silent_socket.fd, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(silent_socket.port);

  shell::RemoteCallLimits limits;
  limits.total_timeout = 300ms;
  auto answer = shell::remote_service_call({{"baseUrl", base}, {"path", "/api/sandbox/config/reg"}, {"body", "{}"}}, limits);
  ::close(silent_socket.fd);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
  // The connection was made (the kernel took it): what was too slow is the answer.
  EXPECT_TRUE(answer.error().starts_with("已连接到服务，但服务的回复太慢: error sending request for url ("))
      << answer.error();

  // The same with a service that reads the request and then says nothing.
  brelm::test::RegistrationStandIn silent;
  silent.answer_never();
  answer = shell::remote_service_call({{"baseUrl", silent.base_url()}, {"path", "/api/sandbox/config/reg"}, {"body", "{}"}}, limits);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
}

// The user reads what failed first, in Chinese, then the library's own text.
TEST(RemoteService, TransportFailuresSayWhatFailed) {
  brelm::test::RegistrationStandIn plain;  // plain HTTP: a TLS handshake with it fails
  plain.answer_success({});
  const std::string plain_port = plain.base_url().substr(plain.base_url().rfind(':'));
  // A port on this computer where nothing listens.
  const brelm::test::LoopbackSocket bound = brelm::test::bind_loopback();
  ASSERT_GE(bound.fd, 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(bound.port);

  // A service whose reply header is longer than libcurl takes (100 KB).
  const brelm::test::LoopbackSocket big_header = brelm::test::listen_loopback({.backlog = 4});
  ASSERT_GE(big_header.fd, 0);
  std::thread big_header_peer([fd = big_header.fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    brelm::test::recv_request_head(c);
    brelm::test::send_all(c, "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(200 * 1024, 'a') +
                                 "\r\nContent-Length: 2\r\n\r\n{}");
    // Read on until the caller hangs up, so that nothing unread turns the close into a reset.
    ::shutdown(c, SHUT_WR);
    char buf[4096];
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  });

  struct Case {
    std::string base;
    std::string lead;
  };
  for (const Case& c : std::vector<Case>{
           {closed, "无法连接到服务: error sending request for url ("},
           {"https://127.0.0.1" + plain_port, "服务的证书或加密连接有问题: error sending request for url ("},
           {"http://127.0.0.1:" + std::to_string(big_header.port), "服务的回复过大: the reply's header exceeds 100 KB"},
       }) {
    auto answer = shell::remote_service_call({{"baseUrl", c.base}, {"path", "/api/x"}, {"body", "{}"}});
    ASSERT_FALSE(answer) << c.base;
    EXPECT_TRUE(answer.error().starts_with(c.lead)) << c.base << ": " << answer.error();
  }
  ::close(bound.fd);
  big_header_peer.join();
  ::close(big_header.fd);
}

}  // namespace
