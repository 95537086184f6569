# Embeds the browsable API page's assets (npm package swagger-ui-dist, pinned) into brelm_agent_runner.
# The package is installed into the build tree at build time. Without npm, or when the install fails,
# the build still succeeds and the page says that its assets are missing.
set(BRELM_SWAGGER_UI_VERSION 5.17.14)
set(_swagger_dir ${CMAKE_BINARY_DIR}/swagger_ui)
set(_swagger_cpp ${_swagger_dir}/swagger_ui_assets.cpp)
find_program(BRELM_NPM npm)
add_custom_command(
  OUTPUT ${_swagger_cpp}
  COMMAND ${CMAKE_COMMAND}
    -DNPM=${BRELM_NPM}
    -DVERSION=${BRELM_SWAGGER_UI_VERSION}
    -DDEST=${_swagger_dir}
    -DOUT=${_swagger_cpp}
    -P ${PROJECT_SOURCE_DIR}/cmake/SwaggerUiEmbed.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/SwaggerUiEmbed.cmake
  COMMENT "Embedding swagger-ui-dist ${BRELM_SWAGGER_UI_VERSION}"
  VERBATIM)
target_sources(brelm_agent_runner PRIVATE ${_swagger_cpp})
