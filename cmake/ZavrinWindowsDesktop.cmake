# The Windows cross-build of the app with clang-19 (preset windows-desktop): what the app library
# needs beyond its own CMakeLists.txt to compile against mingw-w64. Nothing so far: its platform
# differences live in app/core/platform_paths and app/core/platform_files, which call Win32
# there, and the toolchain file supplies the runtime.
