/*
 * Turns a page's call, a command name plus a JSON payload, into one run of a handler from a fixed
 * table, and answers it once. dispatch_command looks the name up; an unknown name goes to the
 * fallback dispatcher or gets a not-found refusal. Inline specs read their state and arguments and
 * answer on the caller's thread. Task specs first take their places in line, register any tracked
 * work, then spawn run_task on the context's task group; run_task awaits its lane, reads the state
 * and arguments, awaits the handler and answers. Handler results pass through answer, and every
 * reply through with_safe_errors; shutdown_command_tasks closes the group so later task calls get
 * the closing text.
 */
#include <desktop_client/commands/dispatcher.hpp>

#include <desktop_client/commands/handlers.hpp>
#include <desktop_client/commands/package_handlers.hpp>
#include <desktop_client/shell/automation_commands.hpp>

#include <platform/blocking_wait.hpp>
#include <platform/text.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>

namespace brelm::desktop_client::commands {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// ---- reading the arguments ----

// How a JSON value is named in a mismatch description.
std::string describe(const json& v) {
  // Scalars are shown with their value and containers only by kind: true gives "boolean `true`",
  // -3 gives "integer `-3`", and a float is written through dump so it keeps its JSON form.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    // A short, escaped part only: the page may pass a megabyte, or text that would turn the
    // message around on screen.
    case json::value_t::string: return fmt::format("string {}", platform::quote_for_error(v.get_ref<const std::string&>()));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    // A discarded value breaks out of the switch to the generic "value".
    case json::value_t::discarded: break;
  }
  return "value";
}

// Example: invalid_type(json(true), "a string") gives "invalid type: boolean `true`, expected a
// string".
std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// An integer within [0, max]; the error is the mismatch description.
std::expected<std::uint64_t, std::string> read_unsigned(const json& v, std::uint64_t max, std::string_view name) {
  // Both integer storage forms are checked, since a non-negative number may be held as either
  // unsigned or signed; any other type, 5.0 included, falls through to invalid_type.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is checked before the cast, so -1 is refused and never wraps around; with max
    // 65535, both -1 and 70000 give "invalid value: integer `…`, expected u16".
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
  }
  return std::unexpected(invalid_type(v, name));
}

// Strings and booleans come back unchanged; numbers are rebuilt from the checked unsigned value,
// so Args later reads them within range. A list must be an array whose every element is a string,
// the first bad one naming the error; an empty array is accepted.
std::expected<json, std::string> convert(const json& v, ArgKind kind) {
  switch (kind) {
    case ArgKind::string:
    case ArgKind::optional_string:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return v;
    case ArgKind::boolean:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      return v;
    case ArgKind::port:
    case ArgKind::optional_port: {
      auto n = read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
      if (!n) return std::unexpected(n.error());
      return json(*n);
    }
    case ArgKind::optional_count: {
      auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!n) return std::unexpected(n.error());
      return json(*n);
    }
    case ArgKind::string_list:
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
      }
      return v;
  }
  // Reached only by an ArgKind value that none of the cases above names.
  return std::unexpected(std::string("unknown argument kind"));
}

// Only these kinds take an absent or null value; boolean and string_list have no optional form.
bool is_optional(ArgKind kind) {
  return kind == ArgKind::optional_string || kind == ArgKind::optional_port || kind == ArgKind::optional_count;
}

// The commands whose work the page must know of when it is shown again or loaded anew: what
// kind of work each is, and the argument that names what it installs.
struct TrackedCommand {
  std::string_view command;
  std::string_view kind;
  std::string_view name_key;
};
// Searched linearly by command name; an empty name_key means the work carries no name, as for the
// install-all and services-wide commands.
constexpr TrackedCommand kTracked[] = {
    {"dependency_local_install", "install", "packageName"},
    {"dependency_install", "install", "name"},
    {"dependency_npm_install", "install", "name"},
    {"dependency_npm_reinstall", "install", "name"},
    {"dependency_install_all", "install", ""},
    {"dependency_npm_global_install", "install", "packageName"},
    {"dependency_shell_installer_install", "install", "binName"},
    {"services_restart_all", "restart_all", ""},
    {"services_stop_all", "stop_all", ""},
};

// The mark of a tracked command, taken when the call arrives (it may wait in line for minutes).
std::shared_ptr<RunningWork::Mark> track(const CommandContext& ctx, std::string_view command, const json& args) {
  // The payload here has not yet been through read_args, so its shape is checked again: the name
  // is taken only from an object whose value at the key is a string, and is left empty otherwise.
  // Untracked commands get nullptr.
  for (const auto& t : kTracked) {
    if (t.command != command) continue;
    std::optional<std::string> name;
    if (!t.name_key.empty() && args.is_object()) {
      auto it = args.find(t.name_key);
      if (it != args.end() && it->is_string()) name = it->get<std::string>();
    }
    // The returned mark is captured by the reply callback in dispatch_command, which ends it
    // before the answer goes out.
    return RunningWork::begin(ctx.work, ctx.events, std::string(t.kind), std::string(command), std::move(name));
  }
  return nullptr;
}

// The answer to a task command that comes in while the program ends.
constexpr std::string_view kClosingText = "程序正在退出，命令未执行";

// ---- answering ----

void answer(const shell::CommandReply& reply, shell::CommandResult result) {
  // Errors pass through as they are; only successes are tested below.
  if (!result) {
    reply(std::unexpected(std::move(result.error())));
    return;
  }
  // A value that cannot be written (text that is not UTF-8) is refused with the writer's message.
  try {
    (void)result->dump();
  } catch (const json::exception& e) {
    reply(std::unexpected(std::string(e.what())));
    return;
  }
  reply(std::move(result));
}

// State is read before arguments, so a missing state is reported even when the arguments are also
// wrong; either failure returns before the handler runs, and an exception from the handler becomes
// its error text.
shell::CommandResult run_inline(const CommandSpec& spec, const CommandContext& ctx, const std::string& command,
                         const json& payload) {
  auto state = read_state(spec, ctx.states);
  if (!state) return std::unexpected(state.error());
  auto args = read_args(spec, payload);
  if (!args) return std::unexpected(args.error());
  // No turn: inline commands never take a place in the services' line.
  Call call{command, std::move(*args), std::move(*state), std::nullopt};
  try {
    return spec.run_inline(ctx, call);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Every parameter is taken by value because the coroutine outlives the dispatch call; the shared
// context pointer keeps the context alive until the task ends.
asio::awaitable<void> run_task(std::shared_ptr<const CommandContext> ctx, const CommandSpec* spec,
                               std::string command, json payload, shell::CommandReply reply,
                               std::optional<OperationTurn> turn, platform::AsyncMutex::Ticket line_turn) {
  // A placeholder, overwritten on each path that reaches answer.
  shell::CommandResult result = std::unexpected(std::string());
  try {
    platform::AsyncMutex::Guard line;  // the place in the heavy or the detections' line
    // An empty ticket (no lane, or no mutex in the context) skips the wait. The guard lives only
    // inside the try block, so the lane is released before answer sends the reply.
    if (line_turn) line = co_await platform::AsyncMutex::acquire(std::move(line_turn));
    auto state = read_state(*spec, ctx->states);
    // A state failure is carried into args so both failures share the single error branch below.
    auto args = state ? read_args(*spec, payload) : std::expected<Args, std::string>(std::unexpected(state.error()));
    if (!args) {
      result = std::unexpected(args.error());
    } else {
      // The turn moves into the call, so the handler owns it from here on.
      Call call{command, std::move(*args), std::move(*state), std::move(turn)};
      result = co_await spec->run_task(*ctx, call);
    }
  } catch (const std::exception& e) {
    // The exception is logged with the command name, and its text becomes the answer.
    SPDLOG_ERROR("[Command] {} 执行异常: {}", command, e.what());
    result = std::unexpected(std::string(e.what()));
  }
  answer(reply, std::move(result));
}

// ---- the table ----

template <class Handler>
CommandSpec inl(std::string_view name, std::vector<ArgSpec> args, Handler h) {
  // An inline spec leaves run_task empty and a task spec leaves run_inline empty; dispatch_command
  // tells them apart by run_inline alone.
  return CommandSpec{name, std::move(args), StateKind::none, sliced(h), {}};
}
template <class Handler>
CommandSpec task(std::string_view name, std::vector<ArgSpec> args, StateKind state, Handler h,
                 Lane lane = Lane::none) {
  return CommandSpec{name, std::move(args), state, {}, sliced(h), lane};
}

// The push order is the registration order, and find_command returns the first match, so a
// repeated name would be shadowed by the earlier entry. Installs mostly use the heavy lane and
// checks the detect lane, each waiting behind the calls already queued there.
std::vector<CommandSpec> build_table() {
  namespace h = handlers;
  using K = ArgKind;
  using S = StateKind;
  const S svc = S::services;
  std::vector<CommandSpec> t;
  t.push_back(inl("system_greet", {{"name", K::string}}, h::system_greet));
  const S perm = S::permissions;
  t.push_back(task("check_disk_access", {}, S::none, h::check_disk_access));
  t.push_back(task("permission_check", {{"permission", K::string}}, perm, h::permission_check));
  t.push_back(task("permission_request", {{"permission", K::string}, {"interactive", K::boolean}}, perm,
                   h::permission_request));
  t.push_back(task("permission_open_settings", {{"permission", K::string}}, perm, h::permission_open_settings));
  t.push_back(task("permission_list", {}, perm, h::permission_list));
  t.push_back(task("permission_monitor_start", {}, S::monitor, h::permission_monitor_start));
  t.push_back(task("permission_monitor_stop", {}, S::monitor, h::permission_monitor_stop));
  t.push_back(task("dependency_list", {}, S::none, h::dependency_list, Lane::detect));
  t.push_back(task("dependency_summary", {}, S::none, h::dependency_summary, Lane::detect));
  t.push_back(task("dependency_install", {{"name", K::string}}, S::none, h::dependency_install, Lane::heavy));
  t.push_back(task("dependency_install_all", {}, S::none, h::dependency_install_all, Lane::heavy));
  t.push_back(task("dependency_uninstall", {{"name", K::string}}, S::none, h::dependency_uninstall, Lane::heavy));
  t.push_back(task("dependency_check", {{"name", K::string}}, S::none, h::dependency_check, Lane::detect));
  // The single-service commands come from the handlers and are spliced in at this point of the
  // order.
  for (auto& spec : h::single_service_commands()) t.push_back(std::move(spec));
  t.push_back(task("services_stop_all", {}, svc, h::services_stop_all, Lane::stop_all));
  // Restarting all services queues as an ordinary operation; stopping all takes the stop_all lane,
  // which enters the services' line with the superseding flag.
  t.push_back(task("services_restart_all", {{"mcpProxyConfig", K::optional_string}}, svc, h::services_restart_all, Lane::operation));
  t.push_back(task("services_status_all", {}, svc, h::services_status_all));
  t.push_back(task("service_health", {}, svc, h::service_health));
  t.push_back(task("preflight_check", {}, S::none, h::preflight_check, Lane::detect));
  t.push_back(task("preflight_fix", {{"checkIds", K::string_list}}, S::none, h::preflight_fix, Lane::heavy));
  t.push_back(task("dependency_npm_install", {{"name", K::string}}, S::none, h::dependency_npm_install, Lane::heavy));
  t.push_back(task("dependency_npm_query_version", {{"name", K::string}}, S::none, h::dependency_npm_query_version, Lane::detect));
  t.push_back(task("dependency_npm_reinstall", {{"name", K::string}}, S::none, h::dependency_npm_reinstall, Lane::heavy));
  t.push_back(inl("app_data_dir_get", {}, h::app_data_dir_get));
  t.push_back(inl("cache_dir_get", {}, h::cache_dir_get));
  t.push_back(inl("config_dir_get", {}, h::config_dir_get));
  t.push_back(inl("network_port_check", {{"port", K::port}}, h::network_port_check));
  t.push_back(inl("firewall_guide_get", {}, h::firewall_guide_get));
  t.push_back(task("check_network_cn", {}, S::none, h::check_network_cn, Lane::heavy));
  t.push_back(task("dependency_local_env_init", {}, S::none, h::dependency_local_env_init));
  t.push_back(task("dependency_node_detect", {}, S::none, h::dependency_node_detect, Lane::detect));
  t.push_back(task("node_install_auto", {}, S::none, h::node_install_auto, Lane::heavy));
  t.push_back(task("dependency_uv_detect", {}, S::none, h::dependency_uv_detect, Lane::detect));
  t.push_back(task("uv_install_auto", {}, S::none, h::uv_install_auto, Lane::heavy));
  t.push_back(task("dependency_local_check", {{"packageName", K::string}}, S::none, h::dependency_local_check));
  t.push_back(task("dependency_local_install", {{"packageName", K::string}}, S::none, h::dependency_local_install, Lane::heavy));
  t.push_back(task("dependency_local_check_latest", {{"packageName", K::string}}, S::none, h::dependency_local_check_latest, Lane::heavy));
  t.push_back(task("dependency_shell_installer_check", {{"binName", K::string}}, S::none, h::dependency_shell_installer_check, Lane::detect));
  t.push_back(task("dependency_shell_installer_install", {{"installerUrl", K::string}, {"binName", K::string}}, S::none, h::dependency_shell_installer_install, Lane::heavy));
  t.push_back(task("dependency_npm_global_check", {{"binName", K::string}}, S::none, h::dependency_npm_global_check, Lane::detect));
  t.push_back(task("dependency_npm_global_install", {{"packageName", K::string}, {"binName", K::string}}, S::none, h::dependency_npm_global_install, Lane::heavy));
  t.push_back(task("dialog_select_directory", {}, S::none, h::dialog_select_directory));
  t.push_back(inl("log_dir_get", {}, h::log_dir_get));
  t.push_back(task("open_log_directory", {}, S::none, h::open_log_directory));
  t.push_back(task("read_logs", {{"count", K::optional_count}}, S::none, h::read_logs));
  t.push_back(task("autolaunch_set", {{"enabled", K::boolean}}, S::none, h::autolaunch_set));
  t.push_back(task("autolaunch_get", {}, S::none, h::autolaunch_get));
  t.push_back(task("autolaunch_diagnose", {}, S::none, h::autolaunch_diagnose));
  t.push_back(task("mcp_proxy_status", {}, svc, h::mcp_proxy_status));
  t.push_back(task("permission_requirements", {}, perm, h::permission_requirements));
  t.push_back(inl("tray_status", {}, h::tray_status));
  t.push_back(inl("activity_list", {}, h::activity_list));
  return t;
}

}  // namespace

// ---- Args ----

const json& Args::at(std::string_view key) const {
  // An undeclared key yields a shared null; the optional getters turn that into nullopt, while the
  // plain typed getters throw nlohmann's type error on it.
  static const json null_value;
  auto it = values_.find(key);
  return it == values_.end() ? null_value : *it;
}
std::string Args::string(std::string_view key) const { return at(key).get<std::string>(); }
bool Args::boolean(std::string_view key) const { return at(key).get<bool>(); }
// read_args stored this as an unsigned value within u16 range, so the conversion cannot truncate.
std::uint16_t Args::port(std::string_view key) const { return at(key).get<std::uint16_t>(); }
std::vector<std::string> Args::string_list(std::string_view key) const {
  return at(key).get<std::vector<std::string>>();
}
std::optional<std::string> Args::optional_string(std::string_view key) const {
  const auto& v = at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<std::uint16_t> Args::optional_port(std::string_view key) const {
  const auto& v = at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint16_t>();
}
std::optional<std::uint32_t> Args::optional_count(std::string_view key) const {
  const auto& v = at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint32_t>();
}

// ---- table and reading ----

const std::vector<CommandSpec>& command_table() {
  // Built on first use under C++ static initialization, which is thread-safe; the vector never
  // changes afterwards, so spec pointers stay valid for the program's life.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// A linear scan in registration order; nullptr means an unknown name.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::string command_not_found(std::string_view name) {
  // The name is quoted through quote_for_error so a long or odd name cannot flood the refusal.
  return fmt::format("Command {} not found", platform::quote_for_error(name, 64, false));
}

std::expected<std::shared_ptr<ServiceOperations>, std::string> read_state(const CommandSpec& spec,
                                                                            const ManagedStates& states) {
  // Only services yields a pointer; permissions and monitor are checked for presence alone and
  // give an empty pointer. The monitor state is named "monitorState" in the message, the others
  // "state".
  bool present = true;
  std::string_view key = "state";
  switch (spec.state) {
    case StateKind::none: return std::shared_ptr<ServiceOperations>();
    case StateKind::services: present = states.services != nullptr; break;
    case StateKind::permissions: present = states.permissions != nullptr; break;
    case StateKind::monitor:
      present = states.monitor != nullptr;
      key = "monitorState";
      break;
  }
  if (!present) {
    return std::unexpected(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        spec.name));
  }
  return spec.state == StateKind::services ? states.services : std::shared_ptr<ServiceOperations>();
}

// Declared keys are read in order and the first failure returns; extra payload keys are ignored. A
// payload that is neither an object nor binary (null, say) counts as having no keys, so optional
// arguments become null and the first required one fails as missing. Example: {"port": 70000} for
// network_port_check gives "invalid args `port` for command `network_port_check`: invalid value:
// integer `70000`, expected u16".
std::expected<Args, std::string> read_args(const CommandSpec& spec, const json& payload) {
  json values = json::object();
  for (const auto& arg : spec.args) {
    auto fail = [&](const std::string& detail) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, spec.name, detail));
    };
    // Checked inside the loop, so a command with no declared arguments accepts a byte payload.
    if (payload.is_binary()) {
      return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              spec.name, arg.key));
    }
    const json* value = nullptr;
    if (payload.is_object()) {
      auto it = payload.find(arg.key);
      if (it != payload.end()) value = &*it;
    }
    // For optional kinds an explicit null counts as absent; for a required kind a null is present
    // and reaches convert, which refuses it as "invalid type: null, expected …".
    if (is_optional(arg.kind) && (value == nullptr || value->is_null())) {
      values[std::string(arg.key)] = nullptr;
      continue;
    }
    if (value == nullptr) return fail(fmt::format("command {} missing required key {}", spec.name, arg.key));
    auto converted = convert(*value, arg.kind);
    if (!converted) return fail(converted.error());
    values[std::string(arg.key)] = std::move(*converted);
  }
  return Args(std::move(values));
}

// ---- the program's end ----

bool shutdown_command_tasks(const CommandContext& ctx, std::chrono::milliseconds deadline) {
  // No task group means nothing to wait for. The group is closed before cancelling, so no new task
  // slips in between; afterwards dispatch_command answers task calls with the closing text.
  if (!ctx.tasks) return true;
  ctx.tasks->close();
  ctx.tasks->cancel_all();
  if (ctx.tasks->running() == 0) return true;
  SPDLOG_INFO("[Exit] 正在取消 {} 个未完成的命令", ctx.tasks->running());
  // The tasks count as ended if the wait succeeds or if the running count has dropped to zero by
  // the time it returns anyway.
  const bool ended =
      platform::wait_for_coroutine(ctx.executor, ctx.tasks->join(deadline), "end of the command tasks") ||
      ctx.tasks->running() == 0;
  if (!ended) SPDLOG_WARN("[Exit] 仍有 {} 个命令未结束", ctx.tasks->running());
  return ended;
}

// ---- dispatch ----

static constexpr std::size_t kMaxErrorBytes = 16 * 1024;

// Every error a command answers reaches the page's text: control characters other than line
// breaks and tabs, C1 and bidirectional controls become escapes, and a text past kMaxErrorBytes
// is cut (a handler that echoes what it was given must not hand a megabyte back).
static shell::CommandReply with_safe_errors(shell::CommandReply reply) {
  // Only errors are rewritten; successful results pass through untouched.
  return [reply = std::move(reply)](shell::CommandResult r) {
    if (!r) {
      std::string text = platform::escape_controls_but_lines(r.error());
      if (text.size() > kMaxErrorBytes) {
        std::size_t cut = kMaxErrorBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
        text = fmt::format("{}…（共 {} 字节）", std::string_view(text).substr(0, cut), text.size());
      }
      r = std::unexpected(std::move(text));
    }
    reply(std::move(r));
  };
}

bool Dispatcher::dispatch_command(const std::string& command, const json& args, shell::CommandReply reply) {
  // Wrapped first, so the fallback, not-found and closing replies are escaped and capped too.
  reply = with_safe_errors(std::move(reply));
  const CommandSpec* spec = find_command(command);
  if (spec == nullptr) {
    if (fallback_) {
      fallback_->dispatch(command, args, std::move(reply));
    } else {
      reply(std::unexpected(command_not_found(command)));
    }
    // False even when the fallback answers the call: it only reports whether the name is a command
    // of this table.
    return false;
  }
  if (spec->run_inline) {
    answer(reply, run_inline(*spec, *ctx_, command, args));
    return true;
  }
  // Checked before any line place is taken, so calls made while the program closes never hold up
  // the lines.
  if (!ctx_->tasks || ctx_->tasks->is_closed()) {
    reply(std::unexpected(std::string(kClosingText)));
    return true;
  }
  // The places in line are taken here, on the caller's thread, so the calls keep the order in
  // which they were made whatever order their tasks start in.
  std::optional<OperationTurn> turn;
  // A turn is taken only when the services state exists; otherwise the handler gets no turn. The
  // flag passed to enter marks stop_all.
  if ((spec->lane == Lane::operation || spec->lane == Lane::stop_all) && ctx_->states.services) {
    turn = ctx_->states.services->enter(spec->lane == Lane::stop_all);
  }
  platform::AsyncMutex::Ticket line_turn;
  // Heavy and detect tickets are taken only if the context has those mutexes; otherwise the task
  // runs at once.
  if (spec->lane == Lane::heavy && ctx_->heavy) line_turn = ctx_->heavy->queue();
  if (spec->lane == Lane::detect && ctx_->detections) line_turn = ctx_->detections->queue();
  // Shared, so both the task's callback and the refusal after a failed spawn can call the same
  // reply.
  auto shared_reply = std::make_shared<shell::CommandReply>(std::move(reply));
  // Out of the list right before the answer goes (or when the task is gone without one): a page
  // that has its answer never finds the work still listed.
  auto mark = track(*ctx_, command, args);
  auto spawned = ctx_->tasks->spawn(run_task(
      ctx_, spec, command, args,
      [shared_reply, mark](shell::CommandResult r) {
        // The mark ends before the reply, so a page holding its answer never still sees the work
        // listed.
        if (mark) mark->end();
        (*shared_reply)(std::move(r));
      },
      std::move(turn), std::move(line_turn)));
  // The group can close between the check above and this spawn; the caller is then answered with
  // the closing text.
  if (!spawned) (*shared_reply)(std::unexpected(std::string(kClosingText)));
  return true;
}

std::unique_ptr<shell::CommandDispatcher> make_page_dispatcher(std::shared_ptr<const CommandContext> ctx,
                                                               shell::AppInfo info, shell::EventSink& events,
                                                               bool automation) {
  // Without automation there is no fallback, and unknown names get the not-found refusal.
  std::unique_ptr<shell::CommandDispatcher> tests;
  if (automation) tests = std::make_unique<shell::AutomationCommands>(std::move(info), events);
  return std::make_unique<Dispatcher>(std::move(ctx), std::move(tests));
}

}  // namespace brelm::desktop_client::commands
