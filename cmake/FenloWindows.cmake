# What the mingw-w64 cross build links against. Debian ships no MinGW builds of most of our
# libraries; the header-only ones (nlohmann-json, fmt, spdlog, Boost's header-only parts) are
# platform-neutral and are taken from the host's Debian packages. Only their own folders are
# exposed, never /usr/include itself, whose C library headers would shadow MinGW's.
# std::binary_semaphore on sem_t, for every target of the build alike (it changes the layout of
# what holds one). GCC 12's libstdc++ for MinGW has no futex, so by default its semaphores wait
# through a shared pool of condition variables that loses wake-ups: the waiter checks the counter
# outside the pool's lock and the releaser notifies without taking it, so an acquire can sleep
# forever after the release it waits for. std::stop_callback waits on such a semaphore when the
# stop request is running its callback on another thread: a thread sleeping on a stop token then
# never ended on request and the quit that joins it hung. sem_t (winpthreads) keeps the count in
# the kernel object and loses no release.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

set(FENLO_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${FENLO_HOST_HEADERS})
foreach(dir nlohmann fmt spdlog boost)
  if(NOT EXISTS ${FENLO_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${FENLO_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(fenlo_windows_deps INTERFACE)
target_include_directories(fenlo_windows_deps SYSTEM INTERFACE ${FENLO_HOST_HEADERS})
target_compile_definitions(fenlo_windows_deps INTERFACE FMT_HEADER_ONLY _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN
  NOMINMAX _FILE_OFFSET_BITS=64 _POSIX_THREAD_SAFE_FUNCTIONS SPDLOG_WCHAR_FILENAMES)
target_link_libraries(fenlo_windows_deps INTERFACE Threads::Threads ws2_32 mswsock shell32 ole32 uuid
  oleaut32 user32 version dwmapi gdi32 powrprof ksuser avrt fenlo_webrtcvad)
# GCC 12 for MinGW emits std::type_info::operator== inline in C++23 while its static libstdc++
# also defines it out of line; both are the same function, so let the linker keep one.
target_link_options(fenlo_windows_deps INTERFACE -Wl,--allow-multiple-definition)

# The core's libraries, cross-built from Debian's source packages by scripts/build-mingw-libs (run
# by scripts/setup): Debian ships them for the host only. Each is an imported target named as the
# host build's find modules name it, so the rooms link the same names on both systems.
set(FENLO_MINGW_PREFIX ${PROJECT_SOURCE_DIR}/build/mingw/prefix CACHE PATH
  "Where scripts/build-mingw-libs installs the libraries it cross-builds")
function(fenlo_mingw_library target)
  cmake_parse_arguments(L "" "" "FILES;DEFINES;LINKS" ${ARGN})
  set(paths)
  foreach(file ${L_FILES})
    if(NOT EXISTS ${FENLO_MINGW_PREFIX}/lib/${file})
      message(FATAL_ERROR "${file} for mingw-w64 is not built in ${FENLO_MINGW_PREFIX}: run ./scripts/setup "
        "(or ./scripts/build-mingw-libs).")
    endif()
    list(APPEND paths ${FENLO_MINGW_PREFIX}/lib/${file})
  endforeach()
  list(POP_FRONT paths first)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${first}
    INTERFACE_INCLUDE_DIRECTORIES ${FENLO_MINGW_PREFIX}/include
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${paths};${L_LINKS}")
endfunction()
fenlo_mingw_library(PkgConfig::FFTW3F FILES libfftw3f.a)
fenlo_mingw_library(ZLIB::ZLIB FILES libz.a)
fenlo_mingw_library(PNG::PNG FILES libpng16.a LINKS ZLIB::ZLIB)
fenlo_mingw_library(PkgConfig::BROTLI FILES libbrotlienc.a libbrotlidec.a libbrotlicommon.a)
fenlo_mingw_library(PkgConfig::SODIUM FILES libsodium.a DEFINES SODIUM_STATIC)
fenlo_mingw_library(OpenSSL::Crypto FILES libcrypto.a LINKS ws2_32 crypt32 bcrypt advapi32 user32)
fenlo_mingw_library(OpenSSL::SSL FILES libssl.a LINKS OpenSSL::Crypto)
fenlo_mingw_library(CURL::libcurl FILES libcurl.a DEFINES CURL_STATICLIB LINKS ws2_32 crypt32 bcrypt secur32)
# ICU's static libraries carry an 's' on Windows; the data library comes last.
fenlo_mingw_library(ICU::uc FILES libsicuuc.a libsicudt.a DEFINES U_STATIC_IMPLEMENTATION)
fenlo_mingw_library(ICU::i18n FILES libsicuin.a LINKS ICU::uc)
# Boost.URL's compiled part: Debian ships it for the host only, so its own sources are compiled
# here (platform/windows/boost_url_windows.cpp includes them).
add_library(fenlo_mingw_boost_url STATIC ${PROJECT_SOURCE_DIR}/src/platform/windows/boost_url_windows.cpp)
target_link_libraries(fenlo_mingw_boost_url PUBLIC fenlo_windows_deps)
add_library(Boost::url ALIAS fenlo_mingw_boost_url)
# No source of src/ reads or writes sound files through libsndfile.
add_library(PkgConfig::SNDFILE INTERFACE IMPORTED GLOBAL)

# The rooms the Windows build compiles, as on Linux (one library a room): every room of src/;
# the GTK desktop backend and platform/linux are Linux's own backends, src/platform/windows/ is
# the Win32 one, and main.cpp composes the Linux backends.
set(FENLO_WINDOWS_ROOMS base net platform desktop bridge settings text audio hotkey app api stt history
  apps meeting meeting/live meeting/upload meeting/capture meeting/recording dictation tray config
  detection updates)

# The Windows objects are big (Boost.Asio, Beast): more sections than COFF's 32768 without
# -mbig-obj. The preset builds at -O1 with little debug information: at -O0 with full -g the
# core's objects are several times larger and the test executables link for minutes.
add_compile_options(-Wa,-mbig-obj)

# GoogleTest from Debian's sources, built with the cross compiler.
if(FENLO_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # It defines the GTest:: targets itself.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
