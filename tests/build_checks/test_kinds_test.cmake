# What each test file needs of CTest, from its name: a table of names and the kinds they must get.
# Run with: cmake -P test_kinds_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/BrelmTestKinds.cmake)
set(_cases
  # component | file stem | kinds
  "agent_runner|agent_registry_test|"
  "agent_runner|session_manager_peer_test|peer"
  "agent_runner|http_server_test|"
  "brelm_agent_core|dependencies_npm_registry_test|npm_registry"
  "brelm_agent_core|runner_load_test|load"
  "brelm_agent_core|dependencies_real_node_online_test|online"
  "desktop_client|package_commands_online_test|online"
  "desktop_client|package_commands_test|"
  "brelm_agent_core|services_gateway_test|gateway,services"
  "brelm_agent_core|services_test|services"
  "desktop_client|service_commands_test|services"
  "desktop_client|ui_wizard_npm_registry_test|npm_registry,program"
  "desktop_client|ui_pages_test|program"
  "desktop_client|window_test|program"
  "desktop_client|webdriver_test|program"
  "desktop_client|settings_store_test|"
  "platform|process_plain_test|plain"
  "agent_runner|attachment_content_plain_test|plain"
  "agent_runner|ui_shape_test|")
set(_failures 0)
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _fields "${_case}|")
  list(GET _fields 0 _component)
  list(GET _fields 1 _stem)
  list(GET _fields 2 _want)
  string(REPLACE "," ";" _want "${_want}")
  brelm_test_kinds(_got ${_component} ${_stem})
  if(NOT "${_got}" STREQUAL "${_want}")
    message(SEND_ERROR "${_component}/${_stem}: kinds '${_got}', expected '${_want}'")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()
list(LENGTH _cases _count)
if(_failures EQUAL 0)
  message(STATUS "test kinds: ${_count} names, all as expected")
endif()

# CI runs each test once: every test file of the tree is built by exactly one of CI's two builds
# (the plain one, ci, and the sanitizer one), with the choice each preset makes, and a file that
# skips under the sanitizers by the plain one.
set(_root ${CMAKE_CURRENT_LIST_DIR}/../..)
file(READ ${_root}/CMakePresets.json _presets)
string(JSON _n LENGTH "${_presets}" configurePresets)
math(EXPR _last "${_n} - 1")
foreach(_build ci sanitize)
  foreach(_var BRELM_TEST_KINDS BRELM_TESTS_ALSO BRELM_TESTS_NOT)
    set(_${_build}_${_var} "")
  endforeach()
  foreach(_i RANGE ${_last})
    string(JSON _name GET "${_presets}" configurePresets ${_i} name)
    if(_name STREQUAL _build)
      foreach(_var BRELM_TEST_KINDS BRELM_TESTS_ALSO BRELM_TESTS_NOT)
        string(JSON _value ERROR_VARIABLE _absent GET "${_presets}" configurePresets ${_i} cacheVariables ${_var})
        if(NOT _absent)
          set(_${_build}_${_var} "${_value}")
        endif()
      endforeach()
    endif()
  endforeach()
  if(NOT _${_build}_BRELM_TEST_KINDS)
    message(SEND_ERROR "preset ${_build}: no BRELM_TEST_KINDS, so it builds every test")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()
file(GLOB _files ${_root}/tests/*/*_test.cpp)
set(_in_sanitize)
foreach(_file IN LISTS _files)
  get_filename_component(_stem ${_file} NAME_WE)
  get_filename_component(_dir ${_file} DIRECTORY)
  get_filename_component(_component ${_dir} NAME)
  brelm_test_kinds(_kinds ${_component} ${_stem})
  set(_builds)
  foreach(_build ci sanitize)
    foreach(_var BRELM_TEST_KINDS BRELM_TESTS_ALSO BRELM_TESTS_NOT)
      set(${_var} "${_${_build}_${_var}}")
    endforeach()
    brelm_test_built(_built ${_stem} ${_kinds})
    if(_built)
      list(APPEND _builds ${_build})
    endif()
  endforeach()
  list(LENGTH _builds _times)
  if(NOT _times EQUAL 1)
    message(SEND_ERROR "${_component}/${_stem}: built by CI's builds '${_builds}', not by exactly one")
    math(EXPR _failures "${_failures} + 1")
  endif()
  if("sanitize" IN_LIST _builds)
    list(APPEND _in_sanitize ${_stem})
  endif()
  # A test that skips itself under the sanitizers runs only where CI builds without them. The skip
  # is written with the one mark this check reads; a skip of its own making would escape it.
  file(READ ${_file} _text)
  if(_text MATCHES "BRELM_SKIP_UNDER_SANITIZERS\\(" AND NOT "ci" IN_LIST _builds)
    message(SEND_ERROR "${_component}/${_stem}: skips under the sanitizers, and only CI's sanitizer build makes it "
                       "(a test that only a build without them can show goes in a *_plain_test.cpp)")
    math(EXPR _failures "${_failures} + 1")
  endif()
  if(_text MATCHES "#[ \t]*if[^\n]*(__SANITIZE_|kChildSharesMemory)[^\n]*\n[ \t]*GTEST_SKIP"
     OR _text MATCHES "(__SANITIZE_|kChildSharesMemory)[^\n]*GTEST_SKIP")
    message(SEND_ERROR "${_component}/${_stem}: skips under the sanitizers by hand, not with "
                       "BRELM_SKIP_UNDER_SANITIZERS (tests/support/sanitizers.hpp)")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()
# The tests of the program that have found crashes run under the sanitizers.
foreach(_stem ui_robustness_test window_test)
  if(NOT _stem IN_LIST _in_sanitize)
    message(SEND_ERROR "${_stem} is not built by CI's sanitizer build")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()
list(LENGTH _files _count)
if(_failures EQUAL 0)
  message(STATUS "CI's builds: each of ${_count} test files in one of them")
endif()
