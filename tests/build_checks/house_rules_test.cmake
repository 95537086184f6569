# Rules of the house that a reader could not see from one file, kept by a scan of the sources.
# Run with: cmake -DSOURCE_DIR=<tree> -P house_rules_test.cmake
cmake_minimum_required(VERSION 3.25)
set(_failures 0)

# The lines of the sources under src/ and apps/ that match `regex`, as "file:line" entries
# relative to the tree, in `out`. `allowed` lists the files that may hold them.
function(brelm_scan out regex)
  file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp
       ${SOURCE_DIR}/apps/*.cpp ${SOURCE_DIR}/apps/*.hpp)
  set(_hits)
  foreach(_file IN LISTS _files)
    file(STRINGS ${SOURCE_DIR}/${_file} _lines REGEX "${regex}")
    if(_lines)
      list(APPEND _hits ${_file})
    endif()
  endforeach()
  set(${out} ${_hits} PARENT_SCOPE)
endfunction()

function(brelm_expect_only what regex)
  brelm_scan(_hits "${regex}")
  set(_allowed ${ARGN})
  foreach(_file IN LISTS _hits)
    if(NOT _file IN_LIST _allowed)
      message(SEND_ERROR "${_file}: ${what} (see CONTRIBUTING.md)")
      math(EXPR _failures "${_failures} + 1")
      set(_failures ${_failures} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# The process environment overlay: written only where the program prepares its children's
# environment at its start or at a (re)start of the services.
brelm_expect_only("writes the process environment overlay" "set_process_variable\\("
  src/platform/environment.hpp
  src/platform/environment.cpp
  src/brelm_agent_core/dependencies/path_env.cpp
  src/brelm_agent_core/services/env_sync.cpp
  src/brelm_agent_core/runner/veltra_agent_runner.cpp
  src/agent_runner/http/server.cpp
  src/desktop_client/commands/context.hpp
  src/desktop_client/commands/service_commands.cpp
  apps/brelm-agent/main.cpp)

# The environment is read from a snapshot; the C environment is neither read nor changed below
# the operating-system layer.
brelm_expect_only("reads or changes the C environment" "(std::|::)(getenv|setenv|putenv|unsetenv)\\("
  src/platform/linux/process.cpp)

# A blocked wait for a coroutine goes through platform/blocking_wait.hpp, which stops the program
# when it would run on the coroutine's own pool.
brelm_expect_only("waits, blocked, for a coroutine outside platform/blocking_wait.hpp" "use_future"
  src/platform/blocking_wait.hpp)

# Files are read and written through the platform layer's one reader and one writer
# (platform/own_file.hpp): a plain stream or stdio waits for good on a FIFO, follows a link put in
# a file's place, and reads a file of any size. No file outside src/platform needs one.
brelm_scan(_plain_file_io "std::(i|o)?fstream|fopen\\(|istreambuf_iterator|rdbuf\\(\\)")
foreach(_file IN LISTS _plain_file_io)
  if(NOT _file MATCHES "^src/platform/")
    message(SEND_ERROR "${_file}: opens a file with a plain stream or fopen, not platform/own_file.hpp (see CONTRIBUTING.md)")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()

# Every background task has an owner: a thread is joined by whoever started it. The two owners
# that let go of a thread stuck in a system call after a limit (the task queue's timed close, the
# log writer's end) say so where they do it.
brelm_expect_only("detaches a thread instead of owning it" "\\.detach\\(\\)"
  src/desktop_client/shell/task_queue.cpp
  src/desktop_client/shell/log_files.cpp)

# Floors: `floors` lists folders under src/ from the lowest up; no source in one of them includes
# a header of a higher one. The components, then the folders inside brelm_agent_core and
# desktop_client.
function(brelm_expect_floors)
  set(_floors ${ARGN})
  list(LENGTH _floors _count)
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE ${_last})
    list(GET _floors ${_i} _floor)
    file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/${_floor}/*.cpp
         ${SOURCE_DIR}/src/${_floor}/*.hpp)
    math(EXPR _above "${_i} + 1")
    if(_above GREATER _last)
      continue()
    endif()
    foreach(_j RANGE ${_above} ${_last})
      list(GET _floors ${_j} _higher)
      foreach(_file IN LISTS _files)
        file(STRINGS ${SOURCE_DIR}/${_file} _lines REGEX "#include <${_higher}/")
        if(_lines)
          message(SEND_ERROR "${_file}: includes ${_higher}/, a higher floor (see CONTRIBUTING.md)")
          math(EXPR _failures "${_failures} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(_failures ${_failures} PARENT_SCOPE)
endfunction()
brelm_expect_floors(platform shared_types agent_config agent_abstraction agent_runner brelm_agent_core
                    desktop_client)
brelm_expect_floors(platform system_permissions desktop_client)
brelm_expect_floors(brelm_agent_core/dependencies brelm_agent_core/runner brelm_agent_core/services
                    brelm_agent_core/preflight)
brelm_expect_floors(desktop_client/shell desktop_client/commands)

if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} file(s) break a rule of the house")
endif()
