# The page scripts of packages/ (npm workspace, installed by scripts/setup): bundled by esbuild
# into the bridge library, and their node tests.
find_program(CORVANE_NODE node REQUIRED)

set(CORVANE_PAGE_SCRIPTS_DIR ${CMAKE_CURRENT_BINARY_DIR}/page-scripts)
file(GLOB_RECURSE CORVANE_PAGE_SCRIPT_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/packages/remote-recorder/src/*.js
     ${PROJECT_SOURCE_DIR}/packages/remote-protocol/src/*.js)
add_custom_command(
  OUTPUT ${CORVANE_PAGE_SCRIPTS_DIR}/recorder.js ${CORVANE_PAGE_SCRIPTS_DIR}/styles.js
         ${CORVANE_PAGE_SCRIPTS_DIR}/page_scripts.cpp
  COMMAND ${CORVANE_NODE} ${PROJECT_SOURCE_DIR}/packages/remote-recorder/build.mjs
          ${CORVANE_PAGE_SCRIPTS_DIR}
  DEPENDS ${CORVANE_PAGE_SCRIPT_SOURCES} ${PROJECT_SOURCE_DIR}/packages/remote-recorder/build.mjs
          ${PROJECT_SOURCE_DIR}/package-lock.json
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Bundling the page scripts"
  VERBATIM)
target_sources(corvane_bridge_page PRIVATE ${CORVANE_PAGE_SCRIPTS_DIR}/page_scripts.cpp)

if(CORVANE_UNIT_TESTS)
  add_test(NAME remote_protocol_node_tests
           COMMAND ${CORVANE_NODE} --test ${PROJECT_SOURCE_DIR}/packages/remote-protocol/test/
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  add_test(NAME remote_recorder_node_tests
           COMMAND ${CORVANE_NODE} --test ${PROJECT_SOURCE_DIR}/packages/remote-recorder/test/
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(remote_protocol_node_tests remote_recorder_node_tests PROPERTIES
                       LABELS unit TIMEOUT 120
                       ENVIRONMENT CORVANE_PAGE_SCRIPTS=${CORVANE_PAGE_SCRIPTS_DIR})
endif()
