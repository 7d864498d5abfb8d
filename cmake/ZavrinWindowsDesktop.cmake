# The Windows cross-build of the app with clang-19 (preset windows-desktop): what the app library
# needs beyond its own CMakeLists.txt to compile against mingw-w64. Its platform differences live
# in app/core/platform_paths and app/core/platform_files, which call Win32 there, and the
# toolchain file supplies the runtime.

# The stand-in core, "sing-box.exe" beside Zavrin.exe, so the client connects under Wine.
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/stub-core ${CMAKE_BINARY_DIR}/tools/stub-core)

# The Linux development service the Windows client's HTTPS test talks to under Wine (Wine
# programs share the host's loopback); the dev preset builds it. Absent, that test skips.
set(ZAVRIN_LINUX_DEV_SERVICE "${PROJECT_SOURCE_DIR}/build/dev/bin/zavrin-dev-service" CACHE FILEPATH
    "Linux zavrin-dev-service for the Windows build's service client test under Wine")

# A test that draws through Wine's X11 driver, on a virtual display of its own (xvfb-run) and in a
# Wine desktop of its own: the tests share one prefix, booted without a display, whose default
# desktop can show no window. `explorer /desktop=` starts a desktop on the display it is given but
# loses the program's exit code, so the result is read from GoogleTest's summary instead: a run
# passes only when it prints it, and fails on any failed test or an unhandled exception.
function(zavrin_add_wine_display_test name)
  cmake_parse_arguments(ARG "" "SIZE" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  find_program(ZAVRIN_XVFB_RUN xvfb-run REQUIRED)
  add_test(NAME ${name}
    COMMAND ${ZAVRIN_XVFB_RUN} -a -s "-screen 0 ${ARG_SIZE}x24"
            ${ZAVRIN_WINE} explorer /desktop=${name},${ARG_SIZE} ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "${ARG_ENVIRONMENT}"
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]|[Uu]nhandled exception")
endfunction()
