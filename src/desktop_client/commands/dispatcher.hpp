#pragma once
// The page's command dispatcher: the command names, their arguments read out of a JSON object with
// camel-case keys, the managed state each declares, and the answer. The simple commands answer
// at once on the calling thread; the others run as tasks on the context's executor and answer
// when they are done, in the order they finish.
#include <desktop_client/commands/context.hpp>
#include <desktop_client/shell/command_interface.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::desktop_client::commands {

enum class ArgKind { string, boolean, port, string_list, optional_string, optional_port, optional_count };
enum class StateKind { none, services, permissions, monitor };
// Where a task command waits before it runs. `operation`: it starts or stops services and takes
// its turn in the services' line when the call arrives (`stop_all` also supersedes the operations
// sent before it). `heavy`: it waits in the heavy commands' line; `detect`: in the detections'
// line. `none`: it runs at once.
enum class Lane { none, heavy, detect, operation, stop_all };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// The arguments of one call after reading: every declared key, converted (null for an absent
// optional one).
class Args {
 public:
  explicit Args(nlohmann::json values = nlohmann::json::object()) : values_(std::move(values)) {}
  std::string string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint16_t port(std::string_view key) const;
  std::vector<std::string> string_list(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  std::optional<std::uint16_t> optional_port(std::string_view key) const;
  std::optional<std::uint32_t> optional_count(std::string_view key) const;

 private:
  const nlohmann::json& at(std::string_view key) const;
  nlohmann::json values_;
};

// One call as its handler sees it; what else the handler may touch comes in its family's view of
// the context (context.hpp), made by the table's entry.
struct Call {
  std::string command;
  Args args;
  std::shared_ptr<ServiceOperations> services;  // when the command declares it
  // The service operation's place in line, taken when the call arrived (operation lanes only).
  std::optional<OperationTurn> turn;
};

using InlineHandler = std::function<shell::CommandResult(const CommandContext&, Call&)>;
using TaskHandler = std::function<boost::asio::awaitable<shell::CommandResult>(const CommandContext&, Call&)>;

// A handler as the table holds it: given its family's view of the context, or only the call.
template <class Result, class Slice>
std::function<Result(const CommandContext&, Call&)> sliced(Result (*handler)(Slice, Call&)) {
  return [handler](const CommandContext& ctx, Call& call) { return handler(Slice(ctx), call); };
}
template <class Result>
std::function<Result(const CommandContext&, Call&)> sliced(Result (*handler)(Call&)) {
  return [handler](const CommandContext&, Call& call) { return handler(call); };
}

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  StateKind state = StateKind::none;
  InlineHandler run_inline;  // set for the inline commands
  TaskHandler run_task;      // set for the others
  Lane lane = Lane::none;
};

// Every command in its registration order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Reads the declared state and arguments of `spec` from `payload` (a JSON value; a binary value
// stands for a raw byte payload). The error is the refusal text.
std::expected<Args, std::string> read_args(const CommandSpec& spec, const nlohmann::json& payload);
std::expected<std::shared_ptr<ServiceOperations>, std::string> read_state(const CommandSpec& spec,
                                                                            const ManagedStates& states);

// The refusal for a name that is not a command.
std::string command_not_found(std::string_view name);

class Dispatcher final : public shell::CommandDispatcher {
 public:
  // `fallback` (may be null) gets the calls whose name is not a command.
  explicit Dispatcher(std::shared_ptr<const CommandContext> ctx,
                      std::unique_ptr<shell::CommandDispatcher> fallback = nullptr)
      : ctx_(std::move(ctx)), fallback_(std::move(fallback)) {}
  // True when the name is a command (the call is then answered, now or later). False otherwise:
  // the call then goes to the fallback, or is refused with "Command {} not found".
  bool dispatch_command(const std::string& command, const nlohmann::json& args, shell::CommandReply reply);
  void dispatch(const std::string& command, const nlohmann::json& args, shell::CommandReply reply) override {
    dispatch_command(command, args, std::move(reply));
  }

 private:
  std::shared_ptr<const CommandContext> ctx_;
  std::unique_ptr<shell::CommandDispatcher> fallback_;
};

// The page's dispatcher of the desktop program: every command, and with `automation` (a window
// driven by WebDriver) also the test calls of shell::AutomationCommands.
std::unique_ptr<shell::CommandDispatcher> make_page_dispatcher(std::shared_ptr<const CommandContext> ctx,
                                                               shell::AppInfo info, shell::EventSink& events,
                                                               bool automation);

}  // namespace brelm::desktop_client::commands
