# The peer session: codecs and the tiered video track, VP9/AV1 packetisers, RTCP feedback and
# ICE servers with TCP TURN relays. Its own target so that it joins the host when it is ready.
set(QUENBY_HOST_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(quenby_host_peer_session STATIC
  ${QUENBY_HOST_DIR}/src/peer_session_rtp.cpp
  ${QUENBY_HOST_DIR}/src/peer_session_rtcp.cpp
  ${QUENBY_HOST_DIR}/src/peer_session_track.cpp
  ${QUENBY_HOST_DIR}/src/peer_session_ice.cpp
  ${QUENBY_HOST_DIR}/src/peer_session_host.cpp
  ${QUENBY_HOST_DIR}/src/peer_session_messages.cpp
  ${QUENBY_HOST_DIR}/src/peer_session_images.cpp)
target_include_directories(quenby_host_peer_session PUBLIC ${QUENBY_HOST_DIR}/include)
target_compile_options(quenby_host_peer_session PRIVATE -Wno-mismatched-new-delete)
target_link_libraries(quenby_host_peer_session PUBLIC quenby_host base rtc quenby_media quenby_platform quenby_proto corvane_turn_tcp)

corvane_test(quenby_host_peer_session_tests
  SOURCES ${QUENBY_HOST_DIR}/tests/session_rtp_test.cpp ${QUENBY_HOST_DIR}/tests/session_rtcp_test.cpp
          ${QUENBY_HOST_DIR}/tests/session_track_test.cpp ${QUENBY_HOST_DIR}/tests/session_ice_test.cpp
  LIBS quenby_host_peer_session)

corvane_test(quenby_host_peer_session_peer_tests
  SOURCES ${QUENBY_HOST_DIR}/tests/session_peer_test.cpp ${QUENBY_HOST_DIR}/tests/session_channels_test.cpp
  LIBS quenby_host_peer_session LABELS peer TIMEOUT 180)
target_compile_definitions(quenby_host_peer_session_peer_tests PRIVATE CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# The program runs the real session when the platform layer is part of the build.
if(TARGET quenby_host_platform)
  target_link_libraries(CorvaneHost PRIVATE quenby_host_peer_session)
  target_compile_definitions(CorvaneHost PRIVATE QUENBY_HOST_WITH_PEER_SESSION=1)
endif()

# Chromium in a network namespace of the test's own (one binary: it enters the namespace before
# any thread starts).
corvane_test(quenby_host_peer_session_chromium_tests
  SOURCES ${QUENBY_HOST_DIR}/tests/session_chromium_test.cpp
  LIBS quenby_host_peer_session LABELS peer TIMEOUT 240)
target_compile_definitions(quenby_host_peer_session_chromium_tests PRIVATE CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

corvane_bench(quenby_host_packetizer_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/session_packetizer_bench.cpp
              LIBS quenby_host_peer_session)

# The whole CorvaneHost on an Xvfb desktop against the stand-in service, with Chromium on the
# viewer page as the controller; one process (and network namespace) per case.
if(TARGET quenby_host_platform AND TARGET quenby_platform_test_window)
  set(CORVANE_DESK_CASES video_h264 video_vp9 video_av1 input_and_window_selection closed_pinned_window
      closed_window_recovered_by_app keyframes_and_quality image_paste turn_over_tcp restart_and_end
      viewer_needs_the_password)
  foreach(desk_case IN LISTS CORVANE_DESK_CASES)
    add_test(NAME HostDesktop.${desk_case}
             COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/peers/desk/host_desktop_test.py
                     --build ${CMAKE_BINARY_DIR} ${desk_case})
    set_tests_properties(HostDesktop.${desk_case} PROPERTIES
                         LABELS peer TIMEOUT 240 SKIP_RETURN_CODE 77 PROCESSORS 2)
  endforeach()
endif()
