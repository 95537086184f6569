#pragma once
// A stand-in of the remote service's registration API on 127.0.0.1 (port 0): POST
// /api/sandbox/config/reg with a JSON body, answered by the envelope {code, message, data}. It
// records every request. The answer is set per test: an envelope, a bare HTTP status, or none
// at all (the connection is held open, for time limits).
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brelm::test {

class RegistrationStandIn {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;  // as received
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  };

  RegistrationStandIn();
  ~RegistrationStandIn();
  RegistrationStandIn(const RegistrationStandIn&) = delete;
  RegistrationStandIn& operator=(const RegistrationStandIn&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  int port() const;

  // The next answers: a successful envelope with `data` (code "0000").
  void answer_success(nlohmann::json data);
  // An envelope with another code.
  void answer_code(std::string code, std::string message);
  // A plain HTTP status with its reason phrase and `body`.
  void answer_status(int status, std::string reason, std::string body = {});
  // No answer: the connection stays open until the stand-in ends.
  void answer_never();

  std::vector<Request> requests() const;

  // A registration answer as the service sends it.
  static nlohmann::json registration_data(std::string config_key, nlohmann::json id, std::string name,
                                          std::string server_host, int server_port);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelm::test
