# brelm_test_kinds(<out-var> <component> <file-stem>)
# What a test file needs of CTest, from its name, as a list of kinds:
#   peer          *_peer_test.cpp          the real ACP peer, installed from npm
#   gateway       *_gateway_test.cpp       the MCP gateway, installed from npm
#   npm_registry  *_npm_registry_test.cpp  the local npm registry, installed from npm
#   load          *_load_test.cpp          runs alone
#   online        *_online_test.cpp        fetches from the public npm registry: room for that
#   plain         *_plain_test.cpp         shows what only a build without the sanitizers can (how
#                                          a child starts, the address space): they skip under them
#   program       desktop_client's ui_*, window and webdriver tests: they run the real program
#   services      the service tests: they run the supervisor
# A file that is none of these is a unit test (an empty list). Kept apart from the rest of the
# build so that a test can run it as a script.
function(brelm_test_kinds out component stem)
  set(_kinds)
  foreach(_need peer gateway npm_registry load online plain)
    if(stem MATCHES "_${_need}_test$")
      list(APPEND _kinds ${_need})
    endif()
  endforeach()
  if(component STREQUAL "desktop_client" AND stem MATCHES "^(ui_.+|window|webdriver)_test$")
    list(APPEND _kinds program)
  elseif(stem MATCHES "^(service_commands|services|services_gateway)_test$")
    list(APPEND _kinds services)
  endif()
  set(${out} ${_kinds} PARENT_SCOPE)
endfunction()

# brelm_test_built(<out-var> <file-stem> <kinds>...)
# Whether this build makes the test file: one of its kinds (unit for a file of none) is in
# BRELM_TEST_KINDS (empty: every kind; a name of no kind, such as none: only the files named
# below), or the file is in BRELM_TESTS_ALSO, and it is not in BRELM_TESTS_NOT. CI builds each test
# in one build only: the unit tests under the sanitizers, the rest in the plain build.
function(brelm_test_built out stem)
  set(_kinds ${ARGN})
  if(NOT _kinds)
    set(_kinds unit)
  endif()
  set(_built FALSE)
  if(NOT BRELM_TEST_KINDS OR stem IN_LIST BRELM_TESTS_ALSO)
    set(_built TRUE)
  else()
    foreach(_k IN LISTS _kinds)
      if(_k IN_LIST BRELM_TEST_KINDS)
        set(_built TRUE)
      endif()
    endforeach()
  endif()
  if(stem IN_LIST BRELM_TESTS_NOT)
    set(_built FALSE)
  endif()
  set(${out} ${_built} PARENT_SCOPE)
endfunction()

# brelm_test_kind_built(<out-var> <kind>)
# Whether this build makes tests of the kind at all (what a fixture installs for them follows).
function(brelm_test_kind_built out kind)
  if(NOT BRELM_TEST_KINDS OR kind IN_LIST BRELM_TEST_KINDS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
