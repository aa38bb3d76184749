# The VideoToolbox stand-in encodes with openh264 (H.264) and libaom (AV1).
pkg_check_modules(CORVANE_VT_CODECS REQUIRED IMPORTED_TARGET openh264 aom)
target_link_libraries(corvane_macos PRIVATE PkgConfig::CORVANE_VT_CODECS)
