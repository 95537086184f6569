/*
 * Runs a small HTTP server on a loopback port picked by the system, driven by its own io_context
 * on a background thread. The accept loop serves each connection on that thread, one request at a
 * time, with the single canned answer currently chosen by the answer_* methods, and records every
 * request. The test thread and the server thread share the answer settings, the recorded requests
 * and the held sockets, all under one mutex. An answer applies to requests read after the call
 * that set it.
 */
#include "registration_standin.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <thread>

namespace brelm::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

struct RegistrationStandIn::Impl {
  // serve treats envelope and status alike; only never differs, leaving the request unanswered.
  enum class Mode { envelope, status, never };

  asio::io_context io;
  // Port 0 lets the kernel pick a free port, which port() reads back from the bound acceptor.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<Request> requests;
  // Sockets of unanswered requests are kept here so they stay open until Impl is destroyed,
  // instead of closing when serve returns.
  std::vector<std::shared_ptr<tcp::socket>> held;
  Mode mode = Mode::envelope;
  int status = 200;
  std::string reason = "OK";
  // With no answer set, a request gets a success envelope whose data is an empty object.
  std::string body = json{{"code", "0000"}, {"message", ""}, {"data", json::object()}}.dump();

  void accept() {
    auto socket = std::make_shared<tcp::socket>(io);
    // The lambda's copy of the shared_ptr keeps the socket alive until the handler runs. An error,
    // such as the stop in the destructor, ends the chain of accepts.
    acceptor.async_accept(*socket, [this, socket](boost::system::error_code ec) {
      if (ec) return;
      serve(socket);
      accept();
    });
  }

  // One request a connection, read and answered on the stand-in's own thread.
  void serve(const std::shared_ptr<tcp::socket>& socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(*socket, buffer, req, ec);
    if (ec) return;
    Mode m;
    http::response<http::string_body> res;
    {
      std::lock_guard lock(mutex);
      requests.push_back({std::string(req.method_string()), std::string(req.target()),
                          std::string(req[http::field::content_type]), req.body()});
      m = mode;
      res.result(static_cast<unsigned>(status));
      res.reason(reason);
      res.body() = body;
    }
    if (m == Mode::never) {
      std::lock_guard lock(mutex);
      held.push_back(socket);
      return;
    }
    res.version(11);
    res.set(http::field::content_type, "application/json");
    // Each connection carries one request: serve never reads this socket again, so the client is
    // told not to reuse it.
    res.keep_alive(false);
    res.prepare_payload();
    http::write(*socket, res, ec);
    socket->shutdown(tcp::socket::shutdown_both, ec);
  }
};

RegistrationStandIn::RegistrationStandIn() : impl_(std::make_unique<Impl>()) {
  impl_->accept();
  // The accept is queued before run starts, so run has pending work and does not return at once.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

RegistrationStandIn::~RegistrationStandIn() {
  // The thread is joined before impl_ is freed, so the handlers never touch a destroyed Impl.
  impl_->io.stop();
  impl_->thread.join();
}

int RegistrationStandIn::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RegistrationStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void RegistrationStandIn::answer_success(json data) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = Impl::Mode::envelope;
  impl_->status = 200;
  impl_->reason = "OK";
  impl_->body = json{{"code", "0000"}, {"message", "操作成功"}, {"data", std::move(data)}}.dump();
}

void RegistrationStandIn::answer_code(std::string code, std::string message) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = Impl::Mode::envelope;
  impl_->status = 200;
  impl_->reason = "OK";
  impl_->body = json{{"code", std::move(code)}, {"message", std::move(message)}, {"data", nullptr}}.dump();
}

void RegistrationStandIn::answer_status(int status, std::string reason, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = Impl::Mode::status;
  impl_->status = status;
  impl_->reason = std::move(reason);
  impl_->body = std::move(body);
}

// Status and body stay as they were, since nothing is written in this mode.
void RegistrationStandIn::answer_never() {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = Impl::Mode::never;
}

std::vector<RegistrationStandIn::Request> RegistrationStandIn::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

json RegistrationStandIn::registration_data(std::string config_key, json id, std::string name,
                                            std::string server_host, int server_port) {
  // id is JSON so a test can give a string with spaces or slashes, or a number; online is always
  // true.
  return json{{"configKey", std::move(config_key)}, {"id", std::move(id)},     {"name", std::move(name)},
              {"online", true},                     {"serverHost", std::move(server_host)},
              {"serverPort", server_port}};
}

}  // namespace brelm::test
