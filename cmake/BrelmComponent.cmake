include(${CMAKE_CURRENT_LIST_DIR}/BrelmTestKinds.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/BrelmTestBudgets.cmake)

option(BRELM_UNITY_BUILD "Compile sources in batches (about a third of the work)" ON)
option(BRELM_TEST_GROUPS "One test program per component and kind of test, not one per file" ON)
option(BRELM_PRECOMPILED_HEADERS "Precompile the heavy headers nearly every source includes" ON)

# Asio's coroutines, JSON and the logging library are included, directly or through our headers,
# by nearly every source: parsing them is about a quarter of a batch's work. They are parsed once
# per library (BRELM_PCH_MIN_UNITS compiled files or more) and once for all the test programs
# (tests/CMakeLists.txt), and the compiled state is loaded by each file.
set(BRELM_PCH_HEADERS
  <algorithm> <chrono> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h>)
set(BRELM_PCH_MIN_UNITS 3)

# brelm_batches(<out-var> <name> <size> <sources>...)
# Each of our files pulls the same Asio, Beast, JSON and GoogleTest headers and instantiates the
# same templates; a batch of them compiled as one file does that once. The batch files include
# their sources by their path in the tree, so that every checkout writes the same batches and
# ccache finds what another checkout compiled (CMake's own unity files name absolute paths).
# Sources that include GTK (WebKit2GTK's headers do too) or X11, whose macros (None, Status, Bool)
# clash with our names, are compiled on their own.
function(brelm_batches out name size)
  set(_result)
  set(_batch)
  set(_content)
  set(_n 0)
  set(_sources ${ARGN})
  list(LENGTH _sources _left)
  if(NOT BRELM_UNITY_BUILD OR _left LESS 2)
    set(${out} ${_sources} PARENT_SCOPE)
    return()
  endif()
  foreach(_src IN LISTS _sources)
    math(EXPR _left "${_left} - 1")
    file(STRINGS ${_src} _x11 REGEX "#include <(X11|gdk|gtk|webkit2)/" LIMIT_COUNT 1)
    if(_x11)
      list(APPEND _result ${_src})
    else()
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_src})
      string(APPEND _content "#include \"${_rel}\"\n")
      list(APPEND _batch ${_src})
    endif()
    list(LENGTH _batch _count)
    if(_batch AND (_count EQUAL size OR _left EQUAL 0))
      if(_count EQUAL 1)
        list(APPEND _result ${_batch})
      else()
        set(_file ${CMAKE_CURRENT_BINARY_DIR}/batches/${name}_${_n}.cpp)
        file(CONFIGURE OUTPUT ${_file} CONTENT "${_content}" @ONLY)
        # The warning is about a header's types seen by several files; a batch's sources are not.
        set_source_files_properties(${_file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
        list(APPEND _result ${_file})
        math(EXPR _n "${_n} + 1")
      endif()
      set(_batch)
      set(_content)
    endif()
  endforeach()
  set(${out} ${_result} PARENT_SCOPE)
endfunction()

# brelm_precompile(<target> <compiled sources>...)
# A library's own precompiled headers (its flags are its own), where it compiles enough files to
# gain from them.
function(brelm_precompile target)
  list(LENGTH ARGN _units)
  if(BRELM_PRECOMPILED_HEADERS AND NOT _units LESS BRELM_PCH_MIN_UNITS)
    target_precompile_headers(${target} PRIVATE ${BRELM_PCH_HEADERS})
  endif()
endfunction()

# brelm_test_precompiled(<target>)
# A test program or test support library loads the precompiled headers all the tests share.
function(brelm_test_precompiled target)
  if(TARGET brelm_test_pch)
    target_precompile_headers(${target} REUSE_FROM brelm_test_pch)
  endif()
endfunction()

# Shared warning set for our own targets (not global flags).
add_library(brelm_warnings INTERFACE)
target_compile_options(brelm_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  # g++ 12 misreads coroutine frame allocation in optimised builds.
  -Wno-mismatched-new-delete)
# CI's builds keep the warnings at zero by refusing them.
if(BRELM_WERROR)
  target_compile_options(brelm_warnings INTERFACE -Werror)
endif()

# brelm_component(<name> [FOLDERS <sub-folders>...] [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# One static library per folder under src/. Sources are picked up per folder: the component's own
# folder and linux/, then each listed sub-folder and its linux/ (a listed folder may not exist yet).
# DEPS are what the component's headers include (exported); PRIVATE_DEPS only its sources use.
function(brelm_component name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
  foreach(_folder IN LISTS ARG_FOLDERS)
    list(APPEND _globs ${CMAKE_CURRENT_SOURCE_DIR}/${_folder}/*.cpp
                       ${CMAKE_CURRENT_SOURCE_DIR}/${_folder}/linux/*.cpp)
  endforeach()
  file(GLOB _srcs CONFIGURE_DEPENDS ${_globs})
  set(_target brelm_${name})
  if(_srcs)
    brelm_batches(_compiled ${_target} 8 ${_srcs})
    add_library(${_target} STATIC ${_compiled})
    target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR}/src
                                          PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${_target} PUBLIC ${ARG_DEPS} PRIVATE brelm_warnings ${ARG_PRIVATE_DEPS})
    brelm_precompile(${_target} ${_compiled})
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_target} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
  add_library(brelm::${name} ALIAS ${_target})
endfunction()

# brelm_tests(<component> LIBS <targets>...)
# The component's support/*.cpp are built once, as the library <component>_test_support that each
# of its tests links. What each test file needs of CTest follows from its name (brelm_test_kinds).
#
# Tests that run the real desktop program (ui_*, window and webdriver files) carry the label
# "program" and count as BRELM_PROGRAM_TEST_PROCESSORS processors each. The program ends every
# process of the user named like an outside service before it starts one; those tests and the
# service tests therefore run each in PID, mount and network namespaces of their own
# (tests/fixtures/own_namespaces.sh) where the machine allows it, and otherwise take turns under one
# CTest lock.
#
# The files of one component that need the same of CTest (the same fixtures, lock, labels and time
# limit) make one program, <component>_<kind>_tests, compiled in batches (BRELM_TEST_GROUPS); CTest
# still runs each test on its own, named <component>.<Suite>.<Test>. With BRELM_TEST_GROUPS off
# every file is its own program, <component>_<file>, so that a broken file blocks only itself.
function(brelm_tests component)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  set(_links ${ARG_LIBS} brelm_test_support spdlog::spdlog GTest::gmock)
  set(_programs)
  foreach(_file ${_tests})
    get_filename_component(_stem ${_file} NAME_WE)
    brelm_test_kinds(_kind ${component} ${_stem})
    brelm_test_built(_built ${_stem} ${_kind})
    if(NOT _built)
      continue()
    endif()
    if(BRELM_TEST_GROUPS)
      list(JOIN _kind _ _name)
      if(NOT _name)
        set(_name unit)
      endif()
      set(_exe ${component}_${_name}_tests)
    else()
      set(_exe ${component}_${_stem})
    endif()
    if(NOT _exe IN_LIST _programs)
      list(APPEND _programs ${_exe})
      set(_files_${_exe})
      set(_needs_${_exe} ${_kind})
    endif()
    list(APPEND _files_${_exe} ${_file})
    set(BRELM_TEST_PROGRAM_OF_${_stem} ${_exe} PARENT_SCOPE)
  endforeach()
  # The support library only where a test of this build links it.
  if(_support AND _programs)
    add_library(${component}_test_support STATIC ${_support})
    target_link_libraries(${component}_test_support PUBLIC ${_links} PRIVATE brelm_warnings)
    brelm_test_precompiled(${component}_test_support)
    set(_links ${component}_test_support)
  endif()
  foreach(_exe IN LISTS _programs)
    set(_kind ${_needs_${_exe}})
    brelm_batches(_compiled ${_exe} 6 ${_files_${_exe}})
    add_executable(${_exe} ${_compiled})
    target_include_directories(${_exe} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${_exe} PRIVATE ${_links} GTest::gtest_main brelm_warnings)
    brelm_test_precompiled(${_exe})
    add_dependencies(${_exe} fake_agent fake_acp_agent brelm-process-guard service_standin)
    set(_timeout 120)
    set(_props ENVIRONMENT "BRELM_TEST=1")
    if("peer" IN_LIST _kind)
      list(APPEND _props FIXTURES_REQUIRED acp_peer)
    endif()
    if("gateway" IN_LIST _kind)
      list(APPEND _props FIXTURES_REQUIRED mcp_gateway)
      # Two Node.js programs to start and end, each many seconds on a busy machine.
      set(_timeout 600)
    endif()
    if("npm_registry" IN_LIST _kind)
      list(APPEND _props FIXTURES_REQUIRED local_registry)
    endif()
    # A download from the public registry first (a Node.js release is 50 MB), minutes on a busy
    # machine or a slow line, then the work on what came.
    if("online" IN_LIST _kind)
      set(_timeout 600)
    endif()
    # Load tests start a hundred processes at once: alone, they neither slow nor are slowed by
    # others, and under the sanitizers on a busy machine they take minutes.
    if("load" IN_LIST _kind)
      list(APPEND _props RUN_SERIAL TRUE)
      set(_timeout 600)
    endif()
    if("program" IN_LIST _kind)
      # A web view, its web process, an X server and often services: several processors' worth,
      # and minutes under the sanitizers on a small machine where eight processors take seconds.
      list(APPEND _props LABELS program PROCESSORS ${BRELM_PROGRAM_TEST_PROCESSORS})
      set(_timeout 600)
      # They wait for the program (and so for the page it carries).
      add_dependencies(${_exe} brelm-agent tray_watcher_standin)
    endif()
    # ThreadSanitizer makes memory work five to fifteen times slower: a test that moves a few
    # hundred megabytes through the session buffers takes seconds natively and, on two processors
    # that other work shares, minutes there.
    if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
      set(_timeout 600)
    endif()
    if("program" IN_LIST _kind OR "services" IN_LIST _kind)
      if(BRELM_OWN_NAMESPACES)
        set_property(TARGET ${_exe} PROPERTY CROSSCOMPILING_EMULATOR ${BRELM_OWN_NAMESPACES})
      else()
        list(APPEND _props RESOURCE_LOCK brelm_service_names)
      endif()
    endif()
    # Listing a program's tests is a wait for readiness too: a sanitizer build started through
    # the namespaces takes more than the default 5 s on a busy machine, and a listing that times
    # out stops the whole CTest run.
    # A test whose name ends in "Role" is a helper another test starts in a process of its own
    # (it skips itself when run alone): it is no test of CTest's.
    # Suites that need more than the program's limit (cmake/BrelmTestBudgets.cmake) are listed
    # apart, each group with its own limit.
    set(_filter "*.*Role")
    set(_longer)
    foreach(_budget IN LISTS BRELM_SUITE_BUDGETS)
      string(REPLACE "=" ";" _budget ${_budget})
      list(GET _budget 0 _suite)
      list(GET _budget 1 _seconds)
      if(_seconds LESS_EQUAL _timeout)
        continue()
      endif()
      foreach(_file IN LISTS _files_${_exe})
        file(STRINGS ${_file} _hit REGEX "^TEST(_F)?\\(${_suite}," LIMIT_COUNT 1)
        if(_hit)
          string(APPEND _filter ":${_suite}.*")
          if(NOT _seconds IN_LIST _longer)
            list(APPEND _longer ${_seconds})
            set(_suites_${_seconds})
          endif()
          list(APPEND _suites_${_seconds} "${_suite}.*")
          break()
        endif()
      endforeach()
    endforeach()
    # A test's limit is also its cost: where CTest has no times of its own yet (a clean checkout,
    # as in CI), the tests that may take longest start first, not last beside idle processors.
    gtest_discover_tests(${_exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 300
      TEST_FILTER "-${_filter}"
      TEST_PREFIX "${component}."
      PROPERTIES ${_props} TIMEOUT ${_timeout} COST ${_timeout})
    foreach(_seconds IN LISTS _longer)
      list(JOIN _suites_${_seconds} ":" _only)
      gtest_discover_tests(${_exe}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 300
        TEST_FILTER "${_only}-*.*Role"
        TEST_PREFIX "${component}."
        PROPERTIES ${_props} TIMEOUT ${_seconds} COST ${_seconds})
    endforeach()
  endforeach()
endfunction()
