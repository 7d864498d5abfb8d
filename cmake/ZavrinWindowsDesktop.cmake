# The Windows cross-build of the app with clang-19 (preset windows-desktop): what the app library
# needs beyond its own CMakeLists.txt to compile against mingw-w64.

# The rule file system still speaks POSIX file calls; the compatibility header maps them onto the
# C runtime (binary mode, _commit for fsync) until it gets a Windows implementation of its own.
set_source_files_properties(${PROJECT_SOURCE_DIR}/app/core/rule_file_system.cpp
  TARGET_DIRECTORY zavrin_app
  PROPERTIES COMPILE_OPTIONS "-include;${CMAKE_CURRENT_LIST_DIR}/windows/posix_compat.h")

# localtime_r: mingw-w64 offers it over localtime_s when asked for the POSIX thread-safe calls.
set_source_files_properties(${PROJECT_SOURCE_DIR}/app/core/iso8601.cpp
  TARGET_DIRECTORY zavrin_app
  PROPERTIES COMPILE_DEFINITIONS _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# The stand-in core, "sing-box.exe" beside Zavrin.exe, so the client connects under Wine.
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/stub-core ${CMAKE_BINARY_DIR}/tools/stub-core)
