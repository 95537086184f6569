# brelm_test_kinds(<out-var> <component> <file-stem>)
# What a test file needs of CTest, from its name, as a list of kinds:
#   peer          *_peer_test.cpp          the real ACP peer, installed from npm
#   gateway       *_gateway_test.cpp       the MCP gateway, installed from npm
#   npm_registry  *_npm_registry_test.cpp  the local npm registry, installed from npm
#   load          *_load_test.cpp          runs alone
#   program       desktop_client's ui_*, window and webdriver tests: they run the real program
#   services      the service tests: they run the supervisor
# A file that is none of these is a plain unit test (an empty list). Kept apart from the rest of the
# build so that a test can run it as a script.
function(brelm_test_kinds out component stem)
  set(_kinds)
  foreach(_need peer gateway npm_registry load)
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
