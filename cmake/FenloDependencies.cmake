# Every library comes from Debian 12's packages, installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(FENLO_SANITIZE)
  # Without the vptr check: JavaScriptCore is built without RTTI, and when it drops a shared_ptr the
  # dynamic linker may bind libstdc++'s out-of-line release helper to the instrumented copy in our
  # program, whose check then finds no type information on JavaScriptCore's control block and ends
  # the app at quit ("invalid vptr"). A suppression does not reach it in the combined runtime.
  # Without the null and alignment checks too: at -O0 they leave a record for every member access of
  # every inlined template copy, which the linker keeps even where it drops the copy's code, some
  # 200 MB of data and relocations per test program. AddressSanitizer still reports a null access.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr,null,alignment -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(FENLO_TSAN)
  # GCC warns that TSan does not see std::atomic_thread_fence; Asio uses one only where it also
  # orders the same memory with atomics TSan does see.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

if(FENLO_FUZZ)
  # clang 16 implements what libstdc++ 12's <expected> needs but does not advertise it.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
endif()

if(NOT WIN32)
  find_package(Boost 1.81 REQUIRED COMPONENTS url)
  find_package(CURL REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
  find_package(PNG REQUIRED)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
  pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
  if(FENLO_GUI)
    pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
    pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
    pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
    pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xcb xtst xfixes xi xscrnsaver)
    # gobject-2.0 named on its own: atspi-2's own flags leave g_object_unref undefined.
    pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
  endif()
  if(FENLO_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(FENLO_BENCH AND NOT FENLO_FUZZ)
    find_package(benchmark REQUIRED)
  endif()
endif()

if(WIN32)
  include(FenloWindows)
endif()

include(FenloWebrtcVad)
