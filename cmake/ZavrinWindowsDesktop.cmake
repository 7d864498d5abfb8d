# The Windows cross-build of the app with clang-19 (preset windows-desktop): what the app library
# needs beyond its own CMakeLists.txt to compile against mingw-w64. Its platform differences live
# in app/core/platform_paths and app/core/platform_files, which call Win32 there, and the
# toolchain file supplies the runtime.

# The stand-in core, "sing-box.exe" beside Zavrin.exe, so the client connects under Wine.
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/stub-core ${CMAKE_BINARY_DIR}/tools/stub-core)
