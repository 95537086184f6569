# The floors of house_rules_test.cmake on a small tree of its own: the tree as written passes, and
# each include planted in it that the floor map does not allow fails the check, naming the file.
# Run with: cmake -DWORK_DIR=<empty folder to use> -P house_rules_floors_test.cmake
cmake_minimum_required(VERSION 3.25)
set(_check ${CMAKE_CURRENT_LIST_DIR}/house_rules_test.cmake)
set(_tree ${WORK_DIR}/tree)

# A tree with one source or two per row of the map, including down the floors in both forms.
function(brelm_write_tree)
  file(REMOVE_RECURSE ${_tree})
  set(_files
    "src/platform/own_file.hpp|#include <string>"
    "src/platform/linux/own_file.cpp|#include <platform/own_file.hpp>\n#include <fstream>"
    "src/shared_types/record.hpp|#include <platform/own_file.hpp>\n#include <nlohmann/json.hpp>"
    "src/system_permissions/catalogue.hpp|#include \"../platform/own_file.hpp\""
    "src/agent_config/config.hpp|#include <shared_types/record.hpp>"
    "src/agent_abstraction/acp_client.hpp|#include <agent_config/config.hpp>"
    "src/agent_abstraction/launch/plan.hpp|#include \"../acp_client.hpp\"\n#include \"plan_detail.hpp\""
    "src/agent_abstraction/launch/plan_detail.hpp|#include <platform/own_file.hpp>"
    "src/agent_runner/chat_core.hpp|#include <agent_abstraction/launch/plan.hpp>\n#include <boost/asio/awaitable.hpp>"
    "src/brelm_agent_core/dependencies/detection.hpp|#include <agent_runner/chat_core.hpp>"
    "src/brelm_agent_core/runner/runner.hpp|#include \"../dependencies/detection.hpp\""
    "src/brelm_agent_core/services/service.hpp|#include <brelm_agent_core/runner/runner.hpp>"
    "src/brelm_agent_core/preflight/check.hpp|#include <brelm_agent_core/services/service.hpp>"
    "src/desktop_client/shell/window.hpp|#include <system_permissions/catalogue.hpp>\n#include <brelm_agent_core/preflight/check.hpp>\nauto store = SettingsStore::open(path)\nTaskQueue::close()"
    "src/desktop_client/commands/commands.hpp|#include \"../shell/window.hpp\"\n#include \"desktop_client/shell/window.hpp\""
    "apps/brelm-agent-runner/main.cpp|#include <brelm_agent_core/runner/runner.hpp>"
    "apps/brelm-agent/main.cpp|#include <desktop_client/commands/commands.hpp>\n#include \"app_config_default.hpp\""
    "tests/support/temp_dir.hpp|#include <filesystem>\nconst auto base = std::filesystem::temp_directory_path()"
    "src/agent_runner/session.cpp|auto done = co_spawn(strand_, serve(), detached)"
    "tests/support/io_threads.hpp|asio::thread_pool pool(4)\nauto r = co_spawn(asio::make_strand(pool), op(), use_future)"
    "tests/agent_runner/one_thread_test.cpp|auto r = co_spawn(io, op(), use_future)")
  foreach(_entry IN LISTS _files)
    string(REPLACE "|" ";" _parts "${_entry}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _text)
    string(REPLACE "\\n" "\n" _text "${_text}")
    file(WRITE ${_tree}/${_name} "#pragma once\n${_text}\n")
  endforeach()
endfunction()

# Runs the check on the tree; `out` gets its exit status and `text` what it wrote.
function(brelm_run_check out text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${_tree} -P ${_check}
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(${out} ${_result} PARENT_SCOPE)
  set(${text} "${_out}${_err}" PARENT_SCOPE)
endfunction()

set(_failures 0)
brelm_write_tree()
brelm_run_check(_result _text)
if(NOT _result EQUAL 0)
  message(SEND_ERROR "the tree as written fails the check:\n${_text}")
  math(EXPR _failures "${_failures} + 1")
endif()

# file the include is planted in | the include line
set(_cases
  # sideways, into a chain of its own: nothing of the one chain may reach the other
  "src/system_permissions/catalogue.hpp|#include <agent_runner/chat_core.hpp>"
  "src/shared_types/record.hpp|#include <system_permissions/catalogue.hpp>"
  # up, in the angle form
  "src/platform/own_file.hpp|#include <shared_types/record.hpp>"
  "src/agent_config/config.hpp|#include <agent_runner/chat_core.hpp>"
  "src/brelm_agent_core/dependencies/detection.hpp|#include <brelm_agent_core/services/service.hpp>"
  "src/desktop_client/shell/window.hpp|#include <desktop_client/commands/commands.hpp>"
  # up or sideways, in the quoted form: relative paths resolved, spaces in the directive
  "src/system_permissions/catalogue.hpp|#include \"../agent_runner/chat_core.hpp\""
  "src/agent_abstraction/launch/plan.hpp|#  include \"../../agent_runner/chat_core.hpp\""
  "src/brelm_agent_core/runner/runner.hpp|#include \"../services/service.hpp\""
  "src/desktop_client/shell/window.hpp|#include \"../commands/commands.hpp\""
  "src/platform/own_file.hpp|#include \"shared_types/record.hpp\""
  # through the tree's top, which is an include folder of the sources too
  "src/system_permissions/catalogue.hpp|#include <src/agent_runner/chat_core.hpp>"
  # a program reaching above what it links
  "apps/brelm-agent-runner/main.cpp|#include <desktop_client/shell/window.hpp>"
  # a header of a component not there yet is still placed by its name
  "src/platform/own_file.hpp|#include <agent_runner/not_written_yet.hpp>"
  # the plain file streams' header, outside the platform layer
  "src/agent_runner/chat_core.hpp|#include <fstream>"
  "src/desktop_client/commands/commands.hpp| # include <fstream>"
  # a descriptor opened or closed by hand outside the platform layer
  "src/agent_runner/chat_core.hpp|int fd = ::open(path.c_str(), O_RDONLY)"
  "src/desktop_client/shell/window.hpp|  if (fd >= 0) ::close(fd)"
  # a source of no row
  "src/brelm_agent_core/stray.cpp|#include <platform/own_file.hpp>"
  "src/new_component/x.hpp|#include <platform/own_file.hpp>"
  # a test's temporary folder made by hand, not with test::TempDir
  "tests/agent_runner/chat_test.cpp|const auto dir = std::filesystem::temp_directory_path() / \"x\""
  # a coroutine started off a strand: in the program, in a test helper that runs a context on
  # several threads, in a test that includes such a helper
  "src/agent_runner/session.cpp|auto other = asio::co_spawn(\n    pool.get_executor(), serve(), detached)"
  "tests/support/io_threads.hpp|auto s = co_spawn(pool, op(), use_future)"
  "tests/agent_runner/chat_test.cpp|#include \"../support/io_threads.hpp\"\nauto r = co_spawn(io, op(), use_future)")
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _file)
  list(GET _parts 1 _line)
  brelm_write_tree()
  file(APPEND ${_tree}/${_file} "${_line}\n")
  brelm_run_check(_result _text)
  string(REGEX REPLACE "[ \t\r\n]+" " " _flat "${_text}")
  if(_result EQUAL 0)
    message(SEND_ERROR "${_file}: `${_line}` passes the check")
    math(EXPR _failures "${_failures} + 1")
  elseif(NOT _flat MATCHES "${_file}: ")
    message(SEND_ERROR "${_file}: `${_line}` fails the check, but not for that file:\n${_text}")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE ${_tree})

if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} case(s) of the floors went wrong")
endif()
list(LENGTH _cases _count)
message(STATUS "floors: the tree passes, ${_count} planted includes are refused")
