option(BRELM_UNITY_BUILD "Compile each library's sources in batches (about a third of the work)" ON)

# Shared warning set for our own targets (not global flags).
add_library(brelm_warnings INTERFACE)
target_compile_options(brelm_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  # g++ 12 misreads coroutine frame allocation in optimised builds.
  -Wno-mismatched-new-delete)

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
    add_library(${_target} STATIC ${_srcs})
    # Batches of sources compiled as one: each file of ours pulls the same Asio, Beast and JSON
    # headers and instantiates the same templates, which a batch parses and instantiates once.
    set_target_properties(${_target} PROPERTIES UNITY_BUILD ${BRELM_UNITY_BUILD})
    target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_target} PUBLIC ${ARG_DEPS} PRIVATE brelm_warnings ${ARG_PRIVATE_DEPS})
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_target} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
  add_library(brelm::${name} ALIAS ${_target})
endfunction()

# brelm_tests(<component> LIBS <targets>...)
# Every tests/<component>/*_test.cpp becomes its own executable, so a broken file blocks only itself.
# The component's support/*.cpp are built once, as the library <component>_test_support that each
# of its tests links. Files named *_peer_test.cpp need the real ACP peer fixture installed from npm,
# *_registry_test.cpp the local npm registry; *_load_test.cpp files run alone.
#
# Tests that run the real desktop program (ui_*, window and webdriver files) carry the label
# "program" and count as BRELM_PROGRAM_TEST_PROCESSORS processors each. The program ends every
# process of the user named like an outside service before it starts one; those tests and the
# service tests therefore run each in PID, mount and network namespaces of their own
# (tests/fixtures/own_namespaces.sh) where the machine allows it, and otherwise take turns under one
# CTest lock.
function(brelm_tests component)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  set(_links ${ARG_LIBS} brelm_test_support spdlog::spdlog GTest::gmock)
  if(_support)
    add_library(${component}_test_support STATIC ${_support})
    target_link_libraries(${component}_test_support PUBLIC ${_links} PRIVATE brelm_warnings)
    set(_links ${component}_test_support)
  endif()
  foreach(_file ${_tests})
    get_filename_component(_stem ${_file} NAME_WE)
    set(_exe ${component}_${_stem})
    set(_timeout 120)
    set(_runs_program FALSE)
    if(component STREQUAL "desktop_client" AND _stem MATCHES "^(ui_.+|window|webdriver)_test$")
      set(_runs_program TRUE)
    endif()
    # A build may keep only some of the tests that run the real program (the sanitizer build keeps
    # those that have found crashes); every test is built where the list is empty.
    if(_runs_program AND BRELM_PROGRAM_TESTS AND NOT _stem IN_LIST BRELM_PROGRAM_TESTS)
      continue()
    endif()
    add_executable(${_exe} ${_file})
    target_link_libraries(${_exe} PRIVATE ${_links} GTest::gtest_main brelm_warnings)
    add_dependencies(${_exe} fake_agent fake_acp_agent brelm-process-guard service_standin)
    set(_props ENVIRONMENT "BRELM_TEST=1")
    if(_stem MATCHES "_peer_test$")
      list(APPEND _props FIXTURES_REQUIRED acp_peer)
    endif()
    if(_stem MATCHES "_gateway_test$")
      list(APPEND _props FIXTURES_REQUIRED mcp_gateway)
    endif()
    if(_stem MATCHES "_registry_test$")
      list(APPEND _props FIXTURES_REQUIRED local_registry)
    endif()
    # Load tests start a hundred processes at once: alone, they neither slow nor are slowed by others.
    if(_stem MATCHES "_load_test$")
      list(APPEND _props RUN_SERIAL TRUE)
    endif()
    if(_runs_program)
      # A web view, its web process, an X server and often services: several processors' worth,
      # and minutes under the sanitizers on a small machine where eight processors take seconds.
      list(APPEND _props LABELS program PROCESSORS ${BRELM_PROGRAM_TEST_PROCESSORS})
      set(_timeout 600)
    endif()
    if(_runs_program OR _stem MATCHES "^(service_commands|services|services_gateway)_test$")
      if(BRELM_OWN_NAMESPACES)
        set_property(TARGET ${_exe} PROPERTY CROSSCOMPILING_EMULATOR ${BRELM_OWN_NAMESPACES})
      else()
        list(APPEND _props RESOURCE_LOCK brelm_service_names)
      endif()
    endif()
    gtest_discover_tests(${_exe}
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${component}."
      PROPERTIES ${_props} TIMEOUT ${_timeout})
  endforeach()
endfunction()
