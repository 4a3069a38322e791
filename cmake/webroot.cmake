# The web root is assembled (page files plus generated vendor files and
# fonts) and compiled into the program.
file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
file(GLOB web_tools CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/web/*.mjs)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/web_root_data.cc
  COMMAND ${NODE} ${CMAKE_SOURCE_DIR}/tools/web/build-webroot.mjs ${CMAKE_BINARY_DIR}/webroot
  COMMAND ${NODE} ${CMAKE_SOURCE_DIR}/tools/web/embed.mjs ${CMAKE_BINARY_DIR}/webroot
          ${CMAKE_BINARY_DIR}/web_root_data.cc
  DEPENDS ${web_sources} ${web_tools} ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Compiling the web root into the host"
  VERBATIM)

target_sources(tavix PRIVATE ${CMAKE_BINARY_DIR}/web_root_data.cc)
