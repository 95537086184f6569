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
