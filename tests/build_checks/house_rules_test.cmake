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

# Every descriptor has one owner (platform/own_fd.hpp): opened through open_fd or the file reader
# and writer, closed by its owner, never by hand where a throw could skip the close.
brelm_scan(_raw_descriptors "(^|[^A-Za-z0-9_:])::(open|close)\\(")
foreach(_file IN LISTS _raw_descriptors)
  if(NOT _file MATCHES "^src/platform/")
    message(SEND_ERROR "${_file}: opens or closes a descriptor by hand, not through platform/own_fd.hpp (see CONTRIBUTING.md)")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()

# Every background task has an owner: a thread is joined by whoever started it. The two owners
# that let go of a thread stuck in a system call after a limit (the worker pool's timed end, the
# log writer's end) say so where they do it.
brelm_expect_only("detaches a thread instead of owning it" "\\.detach\\(\\)"
  src/platform/worker_pool.cpp
  src/desktop_client/shell/log_files.cpp)

# Coroutines wait through the platform layer's primitives. An Asio channel of their own could be
# woken after its context began to end, when Asio has already taken its waiter away; the one
# channel of the program is the platform layer's notifier, which knows when its context ends.
brelm_expect_only("uses an Asio channel, not the platform layer's waiting primitives"
  "experimental(::|/)(basic_)?(concurrent_)?channel"
  src/platform/detail/notifier.hpp)

# Every coroutine starts on a strand: the branches of Asio's awaitable operators (`a || b`,
# `a && b`) share a cancellation slot, which two threads of a pool would touch at once, and a
# coroutine's nested coroutines run on its executor. The platform's spawners (TaskOwner, spawn_task,
# the blocked waits) start on one; a `co_spawn` of its own names a strand as its executor. In the
# program that is every `co_spawn` but the two listed; in the tests and benchmarks, every one of a
# file that runs a context on several threads (a thread pool, run_threads, threads that run a
# context) or that includes a test helper that does.
set(_multi_threaded "thread_pool|run_threads\\(|\\.run\\(\\); *\\}")
# The executor named by each `co_spawn(` of `file`, in `out`.
function(brelm_spawn_executors out file)
  file(READ ${SOURCE_DIR}/${file} _text)
  string(REGEX MATCHALL "co_spawn\\([^,;]*," _calls "${_text}")
  set(${out} ${_calls} PARENT_SCOPE)
endfunction()
function(brelm_expect_strands file)
  brelm_spawn_executors(_calls ${file})
  foreach(_call IN LISTS _calls)
    if(NOT _call MATCHES "strand|one_thread")
      string(REGEX REPLACE "[ \t\r\n]+" " " _call "${_call}")
      message(SEND_ERROR "${file}: starts a coroutine off a strand: ${_call} (see CONTRIBUTING.md)")
      math(EXPR _failures "${_failures} + 1")
      set(_failures ${_failures} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
file(GLOB_RECURSE _program_sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp
     ${SOURCE_DIR}/apps/*.cpp ${SOURCE_DIR}/apps/*.hpp)
# The runner's one io thread; the dependency checks, started on the checking coroutine's own executor.
list(REMOVE_ITEM _program_sources apps/brelm-agent-runner/main.cpp src/brelm_agent_core/dependencies/manager.cpp)
foreach(_file IN LISTS _program_sources)
  brelm_expect_strands(${_file})
endforeach()
file(GLOB_RECURSE _test_and_bench RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.hpp
     ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.hpp)
set(_threaded_helpers)
foreach(_file IN LISTS _test_and_bench)
  if(_file MATCHES "/support/")
    file(STRINGS ${SOURCE_DIR}/${_file} _threads REGEX "${_multi_threaded}" LIMIT_COUNT 1)
    if(_threads)
      get_filename_component(_name ${_file} NAME)
      list(APPEND _threaded_helpers ${_name})
    endif()
  endif()
endforeach()
list(JOIN _threaded_helpers "|" _helpers_regex)
string(REPLACE "." "\\." _helpers_regex "${_helpers_regex}")
foreach(_file IN LISTS _test_and_bench)
  set(_regex "${_multi_threaded}")
  if(_helpers_regex)
    string(APPEND _regex "|#include [<\"](.*/)?(${_helpers_regex})[>\"]")
  endif()
  file(STRINGS ${SOURCE_DIR}/${_file} _threads REGEX "${_regex}" LIMIT_COUNT 1)
  if(_threads)
    brelm_expect_strands(${_file})
  endif()
endforeach()

# A test's temporary folder is a brelm::test::TempDir (tests/support/temp_dir.hpp): made anew by
# mkdtemp, private, removed at the end. A folder put together by hand under the temporary folder
# is shared by processes whose ids come back, and outlives a failed test.
file(GLOB_RECURSE _test_sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.hpp)
foreach(_file IN LISTS _test_sources)
  if(_file STREQUAL "tests/support/temp_dir.hpp")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${_file} _lines REGEX "temp_directory_path")
  if(_lines)
    message(SEND_ERROR "${_file}: makes a temporary folder by hand, not with test::TempDir (see CONTRIBUTING.md)")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()

# Floors: the one map of what each part of the tree may include. A row names a folder (a component
# under src/, a folder inside brelm_agent_core or desktop_client, a program under apps/) and the
# folders under src/ whose headers it may include besides its own; a folder named covers the
# folders inside it. A source belongs to the longest row that holds it, and every source has one.
set(_floor_map
  "src/platform:"
  "src/shared_types:                  platform"
  "src/system_permissions:            platform"
  "src/agent_config:                  platform shared_types"
  "src/agent_abstraction:             platform shared_types agent_config"
  "src/agent_runner:                  platform shared_types agent_config agent_abstraction"
  "src/brelm_agent_core/dependencies: platform shared_types agent_config agent_abstraction agent_runner"
  "src/brelm_agent_core/runner:       platform shared_types agent_config agent_abstraction agent_runner
                                      brelm_agent_core/dependencies"
  "src/brelm_agent_core/services:     platform shared_types agent_config agent_abstraction agent_runner
                                      brelm_agent_core/dependencies brelm_agent_core/runner"
  "src/brelm_agent_core/preflight:    platform shared_types agent_config agent_abstraction agent_runner
                                      brelm_agent_core/dependencies brelm_agent_core/runner
                                      brelm_agent_core/services"
  "src/desktop_client/shell:          platform shared_types agent_config agent_abstraction agent_runner
                                      brelm_agent_core system_permissions"
  "src/desktop_client/commands:       platform shared_types agent_config agent_abstraction agent_runner
                                      brelm_agent_core system_permissions desktop_client/shell"
  "apps/brelm-agent-runner:           platform shared_types agent_config agent_abstraction agent_runner
                                      brelm_agent_core"
  "apps/brelm-agent:                  platform shared_types agent_config agent_abstraction agent_runner
                                      brelm_agent_core system_permissions desktop_client")
set(_floor_rows)
foreach(_row IN LISTS _floor_map)
  string(REGEX MATCH "^([^:]+):(.*)$" _ "${_row}")
  set(_own ${CMAKE_MATCH_1})
  string(REGEX REPLACE "[ \t\r\n]+" ";" _reach "${CMAKE_MATCH_2}")
  list(FILTER _reach EXCLUDE REGEX "^$")
  list(APPEND _floor_rows ${_own})
  # What a source of the row may include, as prefixes of paths in the tree: its own folder first.
  set(_reach_of_${_own} ${_own}/)
  foreach(_folder IN LISTS _reach)
    list(APPEND _reach_of_${_own} src/${_folder}/)
  endforeach()
endforeach()
file(GLOB _components LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)

# The file of the tree (a path relative to it) that `#include <path>` or `#include "path"` in
# `file` reaches, searched as the build searches: beside the including file (the quoted form),
# then src/, then the tree's top (the sources' private include folder). A header not there that
# names a component first, or a quoted relative path, is taken where it points. Empty for a
# header outside the tree (the system's, a library's, one the build generates).
function(brelm_include_target out file form path)
  get_filename_component(_dir ${file} DIRECTORY)
  set(_candidates src/${path} ${path})
  if(form STREQUAL "\"")
    list(PREPEND _candidates ${_dir}/${path})
  endif()
  foreach(_candidate IN LISTS _candidates)
    cmake_path(NORMAL_PATH _candidate)
    if(NOT _candidate MATCHES "^\\.\\./" AND EXISTS ${SOURCE_DIR}/${_candidate}
       AND NOT IS_DIRECTORY ${SOURCE_DIR}/${_candidate})
      set(${out} ${_candidate} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(_target)
  string(REGEX MATCH "^[^/]+" _first "${path}")
  if(form STREQUAL "\"" AND path MATCHES "^\\.")
    set(_target ${_dir}/${path})
  elseif(_first IN_LIST _components)
    set(_target src/${path})
  elseif(_first STREQUAL "src")
    set(_target ${path})
  endif()
  if(_target)
    cmake_path(NORMAL_PATH _target)
  endif()
  set(${out} ${_target} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp
     ${SOURCE_DIR}/apps/*.cpp ${SOURCE_DIR}/apps/*.hpp)
foreach(_file IN LISTS _sources)
  set(_row)
  foreach(_candidate IN LISTS _floor_rows)
    string(LENGTH "${_row}" _have)
    string(LENGTH "${_candidate}" _length)
    if(_file MATCHES "^${_candidate}/" AND _length GREATER _have)
      set(_row ${_candidate})
    endif()
  endforeach()
  if(NOT _row)
    message(SEND_ERROR "${_file}: belongs to no row of the floor map (see CONTRIBUTING.md)")
    math(EXPR _failures "${_failures} + 1")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${_file} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(_line IN LISTS _includes)
    if(NOT _line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(_form ${CMAKE_MATCH_1})
    set(_path ${CMAKE_MATCH_2})
    # Files are opened through platform/own_file.hpp (the plain-stream rule above); outside the
    # platform layer nothing needs the streams' header.
    if(_path STREQUAL "fstream" AND NOT _file MATCHES "^src/platform/")
      message(SEND_ERROR "${_file}: includes <fstream>, not platform/own_file.hpp (see CONTRIBUTING.md)")
      math(EXPR _failures "${_failures} + 1")
    endif()
    brelm_include_target(_target ${_file} "${_form}" "${_path}")
    if(NOT _target)
      continue()
    endif()
    set(_reached FALSE)
    foreach(_prefix IN LISTS _reach_of_${_row})
      string(FIND "${_target}" "${_prefix}" _at)
      if(_at EQUAL 0)
        set(_reached TRUE)
        break()
      endif()
    endforeach()
    if(NOT _reached)
      string(REPLACE "<" ">" _close "${_form}")
      message(SEND_ERROR "${_file}: includes ${_form}${_path}${_close} (${_target}), which ${_row} may not "
                         "include (see CONTRIBUTING.md's floors)")
      math(EXPR _failures "${_failures} + 1")
    endif()
  endforeach()
endforeach()

if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} file(s) break a rule of the house")
endif()
