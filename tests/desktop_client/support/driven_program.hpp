#pragma once
// The real program driven through WebKitWebDriver under an Xvfb display of its own, with its own
// folders (HOME, XDG_*), an optional settings store to start from, and the services' stand-in in
// place of the outside programs. Tests find page elements by data-testid or by their text, click,
// type, read, run scripts, and take screenshots into the artifacts folder.
#include "desktop_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brelm::test {

// Thrown by every call of a test once its WebDriver session has died (the program crashed or hung,
// WebDriver ended): the test ends at once with the reason instead of waiting out every poll.
struct WebDriverSessionLost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The reason a WebDriver answer gives for a session that no longer exists; none for any other
// answer. `status` 0 means WebDriver did not answer at all.
std::optional<std::string> lost_session_reason(long status, const std::string& body);

class DrivenProgramTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override;
  void TearDown() override;

  // Starts the driver and a session on `binary` with `config` as its configuration file.
  void start(const std::string& binary, const json& config);

  // Starts the program (a link to the built one, with the services' stand-in beside it as the
  // outside programs) with `store` as its settings store: nullopt for none at all (a first run).
  // `config` overlays the program's configuration file.
  void start_program(const std::optional<json>& store = std::nullopt, const json& config = json::object());

  // ---- the settings store ----
  std::filesystem::path data_dir() const;    // $XDG_DATA_HOME/<identifier>
  std::filesystem::path store_file() const;  // the brelm_store.bin the page and the back end share
  // Writes the store file (0600 in a 0700 folder) before the program starts.
  void write_store(const json& entries);
  // The store file as last saved ({} when absent).
  json read_store() const;
  // The store as the program holds it now (also what is not saved yet), read through the page.
  json store_entries(const std::vector<std::string>& keys);
  // A store that has been through the wizard: setup done, ports of the stand-ins' choosing
  // (free ones), a workspace, and an MCP configuration without servers (nothing is fetched).
  json completed_store();
  // `store` signed in earlier as alice with `password` and the client key `key`, against the
  // remote service at `server_host`, with the LAN proxy client's relay at 127.0.0.1:`relay_port`.
  static json signed_in(json store, const std::string& server_host, int relay_port,
                        const std::string& password = "123456", const std::string& key = "key-1");

  // ---- the page ----
  // Runs `body` as an asynchronous script; `done(value)` answers. A script has as long as any
  // other readiness (kReady); one that is meant to take longer gets `limit` instead.
  json run(const std::string& body);
  json run(const std::string& body, std::chrono::milliseconds limit);
  // Runs `body`, a script that ends or restarts the program, for what it does: the program may go
  // before WebDriver has its answer, so the answer is neither waited for long nor judged, and the
  // session is not used again.
  void run_to_the_end(const std::string& body);
  // Evaluates `expression` synchronously and answers its value.
  json eval(const std::string& expression);
  json page_url();
  // Loads the page anew, as after its web process died; answers once the new page has loaded, so
  // that no script of the test runs into the unload. Fails the test when WebDriver refuses.
  void reload_page();

  // Element references of WebDriver; empty when not found.
  std::string find_testid(const std::string& testid);
  std::string find_text(const std::string& text);  // an element whose own text, trimmed, is `text`
  // The same, waiting up to `limit`; a test failure when it never appears.
  std::string wait_testid(const std::string& testid, std::chrono::milliseconds limit = kReady);
  std::string wait_text(const std::string& text, std::chrono::milliseconds limit = kReady);
  // True once `text` appears anywhere on the page, within `limit`.
  bool page_shows(const std::string& text, std::chrono::milliseconds limit = kReady);
  // The visible text of the whole page.
  std::string page_text();
  // What a screen reader would meet in English on the window as it is, dialogs and toasts
  // included: a label with Latin letters and no Chinese, or an icon neither hidden nor named (the
  // icon set and antd name their icons "close", "check-circle", "loading"). Empty when none.
  json english_names();
  // Toasts last seconds: from now on the page notes each one it shows (its text, trimmed).
  void watch_toasts();
  // Waits until a toast of exactly `text` has been shown since watch_toasts().
  bool toasted(const std::string& text);
  void click(const std::string& element);  // waits while another element covers it
  // Opens the main window's page `key` through its menu entry and waits until it is shown.
  void open_page(const std::string& key);
  void type(const std::string& element, const std::string& text);  // replaces the field's text
  std::string text_of(const std::string& element);
  std::string attribute(const std::string& element, const std::string& name);
  // Saves a PNG of the page into <artifacts>/ui/<name>.png and prints its path.
  std::filesystem::path screenshot(const std::string& name);

  // Polls `condition` up to `limit`.
  static bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kReady);

  // ---- the services' stand-in ----
  // What each stand-in role recorded at its last start ({} when it never started).
  json standin_record(const std::string& role) const;
  // The program's log output (the driver's log holds the browser's output).
  std::string program_log() const;
  // Names the web process's end when the program logged one after `offset` of its log; empty
  // otherwise.
  std::string web_process_end_since(std::size_t offset) const;

  // The outside programs placed beside the program as the services' stand-in; a test that
  // installs a service from npm leaves it out.
  std::vector<std::string> companions_{"brelm-file-server", "brelm-lanproxy", "mcp-proxy"};

  // Further variables for the program's environment, set before start().
  std::map<std::string, std::string> program_env_;

  // Run by root (as CI runs), the driver and so the program run as nobody when this is set before
  // start(): a file of mode 000 or one of root's then shuts the program out as it would any user.
  // The test hands its folders to that user first (hand_to_program_user).
  bool as_ordinary_user_ = false;
  // The uid the program runs as: nobody's with as_ordinary_user_ under root, else the test's own.
  uid_t program_uid() const;
  // Makes everything under the test's folder the program user's, but `keep` and what lies below
  // them (root's, as a run with sudo leaves them). Nothing to do when the test is not root.
  void hand_to_program_user(const std::vector<std::filesystem::path>& keep = {});

  Xvfb xvfb_;
  TempDir tmp_;
  std::filesystem::path runtime_;
  std::unique_ptr<Child> driver_;
  std::string session_;

 private:
  std::string find_by(const std::string& strategy, const std::string& value);
  json run_script(const std::string& body, std::optional<std::chrono::milliseconds> limit);
  json webdriver(const std::string& method, const std::string& path, const json& body = nullptr);
  // A request of the session; throws WebDriverSessionLost when the session is gone.
  std::pair<long, std::string> session_request(const std::string& method, const std::string& path,
                                                const std::string& body,
                                                std::chrono::milliseconds limit = kReady + std::chrono::minutes(1));

  std::string session_lost_;
};

}  // namespace brelm::test
