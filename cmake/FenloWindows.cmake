# What the mingw-w64 cross build links against. Debian ships no MinGW builds of most of our
# libraries; the header-only ones (nlohmann-json, fmt, spdlog, Boost's header-only parts) are
# platform-neutral and are taken from the host's Debian packages. Only their own folders are
# exposed, never /usr/include itself, whose C library headers would shadow MinGW's.
set(FENLO_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${FENLO_HOST_HEADERS})
foreach(dir nlohmann fmt spdlog boost)
  if(NOT EXISTS ${FENLO_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${FENLO_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(fenlo_windows_deps INTERFACE)
target_include_directories(fenlo_windows_deps SYSTEM INTERFACE ${FENLO_HOST_HEADERS})
target_compile_definitions(fenlo_windows_deps INTERFACE FMT_HEADER_ONLY _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN)
target_link_libraries(fenlo_windows_deps INTERFACE Threads::Threads ws2_32 mswsock shell32 ole32 uuid
  oleaut32 user32 version dwmapi gdi32 powrprof ksuser avrt fenlo_mingw_fftw3f fenlo_webrtcvad)
# GCC 12 for MinGW emits std::type_info::operator== inline in C++23 while its static libstdc++
# also defines it out of line; both are the same function, so let the linker keep one.
target_link_options(fenlo_windows_deps INTERFACE -Wl,--allow-multiple-definition)

# FFTW3's single-precision library, cross-built from Debian's source package by
# scripts/build-mingw-fftw3 (run by scripts/setup): Debian ships it for the host only.
set(FENLO_MINGW_PREFIX ${PROJECT_SOURCE_DIR}/build/mingw/prefix CACHE PATH
  "Where scripts/build-mingw-fftw3 installs the libraries it cross-builds")
if(NOT EXISTS ${FENLO_MINGW_PREFIX}/lib/libfftw3f.a OR NOT EXISTS ${FENLO_MINGW_PREFIX}/include/fftw3.h)
  message(FATAL_ERROR "FFTW3 for mingw-w64 is not built in ${FENLO_MINGW_PREFIX}: run ./scripts/setup "
    "(or ./scripts/build-mingw-fftw3).")
endif()
add_library(fenlo_mingw_fftw3f STATIC IMPORTED)
set_target_properties(fenlo_mingw_fftw3f PROPERTIES
  IMPORTED_LOCATION ${FENLO_MINGW_PREFIX}/lib/libfftw3f.a
  INTERFACE_INCLUDE_DIRECTORIES ${FENLO_MINGW_PREFIX}/include)

# The rooms the Windows build compiles: those whose libraries exist for MinGW. A room joins this
# list once it builds there (src/platform/windows/ is always compiled); the sources of a listed
# room that still need a library MinGW lacks, or the Linux-only runtime, are left out by name.
set(FENLO_WINDOWS_CORE_ROOMS base platform hotkey app audio)
set(FENLO_WINDOWS_EXCLUDED_SOURCES
  "/base/base64\\.cpp$|/audio/module\\.cpp$|/platform/text\\.cpp$|/app/(framework_commands|log_plugin|main_window|module|overlay_tasks|quit_flow|quit_handshake|quit_module|restart|restart_command|session_end|setup|shell_services|startup)\\.cpp$|/hotkey/module\\.cpp$")

# Single sources of rooms not yet listed, named one by one: the parts of those rooms that need no
# library MinGW lacks, so the Win32 backends are tested through the rules that use them (the
# window and consent-store mapping of meeting detection, the icon fix-up). New files of those
# rooms stay out until named here.
set(FENLO_WINDOWS_ROOM_SOURCES
  meeting/canonical_app_id.cpp meeting/detection/windows.cpp meeting/detection/microphone.cpp
  apps/icon_pixels.cpp desktop/window.cpp)

# GoogleTest from Debian's sources, built with the cross compiler.
if(FENLO_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # It defines the GTest:: targets itself.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
