# Embeds the browsable API page's assets into brelm_agent_runner: the npm package swagger-ui-dist,
# pinned with its integrity in resources/swagger-ui-package/package-lock.json and installed from
# the registry with `npm ci` once per checkout, as the packaged Node.js is. Without npm or the
# registry the build still succeeds, and the page says that its assets are missing.
set(_swagger_pkg ${PROJECT_SOURCE_DIR}/resources/swagger-ui-package)
file(READ ${_swagger_pkg}/package.json _swagger_manifest)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_swagger_pkg}/package.json)
string(JSON BRELM_SWAGGER_UI_VERSION GET "${_swagger_manifest}" dependencies swagger-ui-dist)
set(_swagger_cpp ${CMAKE_BINARY_DIR}/swagger_ui/swagger_ui_assets.cpp)
find_program(BRELM_NPM npm)
add_custom_command(
  OUTPUT ${_swagger_cpp}
  COMMAND ${CMAKE_COMMAND}
    -DNPM=${BRELM_NPM}
    -DVERSION=${BRELM_SWAGGER_UI_VERSION}
    -DDIR=${_swagger_pkg}
    -DOUT=${_swagger_cpp}
    -P ${PROJECT_SOURCE_DIR}/cmake/SwaggerUiEmbed.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/SwaggerUiEmbed.cmake ${PROJECT_SOURCE_DIR}/cmake/NpmCiOnce.cmake
          ${_swagger_pkg}/package.json ${_swagger_pkg}/package-lock.json
  COMMENT "Embedding swagger-ui-dist ${BRELM_SWAGGER_UI_VERSION}"
  VERBATIM)
target_sources(brelm_agent_runner PRIVATE ${_swagger_cpp})
