#pragma once
// A local npm registry for the tests that install packages with real npm: verdaccio (installed by
// the fixture from its committed lock file) on 127.0.0.1, run on the packaged Node.js, with its
// storage, configuration and users in a folder of the test. Nothing is proxied to another
// registry: a package that was not published here is not found. publish() publishes one of the
// stand-in packages (tests/fixtures/registry_packages) with the packaged npm.
#include "desktop_support.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace brelm::test {

class LocalRegistry {
 public:
  // Starts the registry with its files under `dir`. available() is false when it could not
  // start; why_not() then says why.
  explicit LocalRegistry(std::filesystem::path dir);
  ~LocalRegistry();
  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

  bool available() const { return child_ != nullptr && why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  // "http://127.0.0.1:<port>/"
  std::string url() const;

  // Publishes the stand-in package of that name; false with npm's output in `output` on failure.
  bool publish(const std::string& package, std::string& output);

  // The packaged Node.js runtime's folder in the build tree.
  static std::filesystem::path packaged_node_dir();

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::string token_;
  std::string why_not_;
  std::unique_ptr<Child> child_;
};

}  // namespace brelm::test
