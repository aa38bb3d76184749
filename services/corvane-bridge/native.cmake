# The native request relay: uploads, folder picker, context menus and the hook scripts.

# The hook scripts, embedded as they are written (they are small and evaluated as a whole).
set(CORVANE_NATIVE_SCRIPTS_DIR ${CMAKE_CURRENT_BINARY_DIR}/native-scripts)
file(GLOB CORVANE_NATIVE_SCRIPT_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/packages/remote-recorder/src/native/*.js)
add_custom_command(
  OUTPUT ${CORVANE_NATIVE_SCRIPTS_DIR}/native_scripts.cpp
  COMMAND ${CORVANE_NODE} ${PROJECT_SOURCE_DIR}/packages/remote-recorder/build-native.mjs
          ${CORVANE_NATIVE_SCRIPTS_DIR}
  DEPENDS ${CORVANE_NATIVE_SCRIPT_SOURCES}
          ${PROJECT_SOURCE_DIR}/packages/remote-recorder/build-native.mjs
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Embedding the native hook scripts"
  VERBATIM)
target_sources(corvane_bridge_native PRIVATE ${CORVANE_NATIVE_SCRIPTS_DIR}/native_scripts.cpp)
