# The VideoToolbox stand-in encodes with openh264 (H.264) and libaom (AV1).
# libaom from its static archive, so that its allocations come to video_toolbox_backends.cpp (see
# there). Whatever links corvane_macos and decodes AV1 (tests, benchmarks) takes libaom from the
# same archive: the shared libaom on the same link line would take its place.
pkg_check_modules(CORVANE_VT_CODECS REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(CORVANE_AOM REQUIRED aom)
find_library(CORVANE_AOM_ARCHIVE NAMES libaom.a HINTS ${CORVANE_AOM_LIBRARY_DIRS} REQUIRED)
target_link_libraries(corvane_macos PRIVATE PkgConfig::CORVANE_VT_CODECS ${CORVANE_AOM_ARCHIVE} m
                                            Threads::Threads)
target_include_directories(corvane_macos SYSTEM PRIVATE ${CORVANE_AOM_INCLUDE_DIRS})
