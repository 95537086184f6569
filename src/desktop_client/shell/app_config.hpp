#pragma once
// The application configuration: identity, window and updater settings. The program carries a
// default (app-config.json beside its entry point); --config FILE overlays members of another.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::desktop_client::shell {

struct UpdaterSettings {
  // Addresses of the "latest.json" manifest, tried in order.
  std::vector<std::string> endpoints;
  // Base64 of the two-line public-key file (comment line, key line). Empty: updates are off.
  std::string pubkey;
};

struct WindowSettings {
  std::string label = "main";
  std::string title = "Brelm Agent";
  int width = 960;
  int height = 640;
};

struct AppConfig {
  std::string product_name = "Brelm Agent";
  std::string version;
  std::string identifier = "com.brelm.agent-desktop-client";
  WindowSettings window;
  UpdaterSettings updater;
  // Program given the address to open in the user's browser, as its one argument.
  std::string url_opener = "xdg-open";
  // Addresses the network probe fetches; empty: the built-in public ones. Lets a machine behind a
  // firewall (or a test) name a reachable address instead.
  std::vector<std::string> network_probe_urls;
  // Time limit of one npm install into the private prefix, in seconds; 0: the built-in 120 s. A
  // slow registry or disk may need more.
  int npm_install_seconds = 0;
};

// Reads the JSON text; members missing from it keep the values of `base`.
std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text,
                                                       AppConfig base = {});

}  // namespace brelm::desktop_client::shell
