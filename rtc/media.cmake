# The media side of the stack: RTP/RTCP records, SRTP over libsrtp2, H.264 packetisation, the
# default interceptors, codecs and local tracks.
add_library(rtc_media STATIC
  src/rtp.cpp
  src/rtcp.cpp
  src/srtp_transport.cpp
  src/h264_packetizer.cpp
  src/interceptors.cpp
  src/track.cpp)
target_include_directories(rtc_media PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                           PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(rtc_media PUBLIC base PRIVATE rtc_usrsctp PkgConfig::SRTP2)

add_library(rtc_media_internal INTERFACE)
target_include_directories(rtc_media_internal INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(rtc_media_internal INTERFACE rtc_media)

# The media unit cases join the connection's unit binary and its one batch.
target_link_libraries(rtc_unit_tests PRIVATE rtc_media_internal)
corvane_test_cases(rtc_unit_tests
  FILES tests/rtp_test.cpp tests/rtcp_test.cpp tests/srtp_test.cpp tests/h264_packetizer_test.cpp
        tests/interceptors_test.cpp tests/track_test.cpp
  LABELS unit TIMEOUT 60)

# The peer connection's media half (transceivers, SRTP transport, interceptors) lives in the
# connection's own library.
target_sources(rtc PRIVATE src/media_session.cpp)
target_link_libraries(rtc PUBLIC rtc_media)

corvane_test_cases(rtc_unit_tests FILES tests/media_loopback_test.cpp tests/media_session_test.cpp
                   LABELS unit TIMEOUT 120)

pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
rtc_test(rtc_media_peer_tests SOURCES tests/media_peer_test.cpp tests/h264_source.cpp tests/test_support.cpp
         LABELS peer TIMEOUT 300)
target_link_libraries(rtc_media_peer_tests PRIVATE PkgConfig::OPENH264)

corvane_bench(rtc_media_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/rtc_media_bench.cpp tests/test_support.cpp
              LIBS rtc_internal rtc_media_internal corvane_test_support)
target_compile_definitions(rtc_media_bench PRIVATE CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_include_directories(rtc_media_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
