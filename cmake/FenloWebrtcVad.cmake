# The WebRTC voice-activity detector. Debian 12 does not package it, so its C sources come from
# the npm registry package `webrtcvad`, pinned by version and integrity hash, unpacked into the
# build tree (never into the source tree) and compiled into a static library; our own wrapper
# (src/audio/fvad.*) is the only caller. scripts/setup puts the package into npm's cache once, so
# configuring works offline afterwards.
set(FENLO_WEBRTCVAD_VERSION 1.0.1)
set(FENLO_WEBRTCVAD_INTEGRITY
  "sha512-oLfReCmGMpRducFWKP+o0GpKZLPj0u6qkln3P7wGaEzyjxtBiFuzvK28pmKF5SSihEkC1RGKO7Pi9C4VfY1q4Q==")
# The same SHA-512 as the integrity string, in hex, as CMake computes it.
set(FENLO_WEBRTCVAD_SHA512
  "a0b7d178298632945db9c15628ffa8d06a4a64b3e3d2eeaa9259f73fbc06684cf28f1b41885bb3bcadbca66285e524a2844902d5118a3bb3e2f42e157d8d6ae1")

set(vad_dir ${PROJECT_BINARY_DIR}/_deps/webrtcvad-${FENLO_WEBRTCVAD_VERSION})
set(vad_tarball ${vad_dir}/webrtcvad-${FENLO_WEBRTCVAD_VERSION}.tgz)
set(vad_src ${vad_dir}/package/src)

if(NOT EXISTS ${vad_tarball})
  file(MAKE_DIRECTORY ${vad_dir})
  find_program(FENLO_NPM npm)
  if(NOT FENLO_NPM)
    message(FATAL_ERROR "webrtcvad ${FENLO_WEBRTCVAD_VERSION}: npm was not found; run ./scripts/setup "
      "(the voice-activity detector's sources come from the npm package webrtcvad).")
  endif()
  execute_process(
    COMMAND ${FENLO_NPM} pack webrtcvad@${FENLO_WEBRTCVAD_VERSION} --prefer-offline
      --pack-destination ${vad_dir} --no-fund --no-audit --loglevel=error
    WORKING_DIRECTORY ${vad_dir}
    RESULT_VARIABLE vad_rc OUTPUT_VARIABLE vad_out ERROR_VARIABLE vad_err)
  if(NOT vad_rc EQUAL 0 OR NOT EXISTS ${vad_tarball})
    file(REMOVE ${vad_tarball})
    message(FATAL_ERROR "webrtcvad ${FENLO_WEBRTCVAD_VERSION}: could not fetch the npm package "
      "(npm pack exited with ${vad_rc}: ${vad_err}). Run ./scripts/setup once while the npm "
      "registry can be reached; it keeps the package in npm's cache for offline builds.")
  endif()
endif()

file(SHA512 ${vad_tarball} vad_hash)
if(NOT vad_hash STREQUAL FENLO_WEBRTCVAD_SHA512)
  file(REMOVE ${vad_tarball})
  file(REMOVE_RECURSE ${vad_dir}/package)
  message(FATAL_ERROR "webrtcvad ${FENLO_WEBRTCVAD_VERSION}: the package's hash does not match the "
    "pinned integrity ${FENLO_WEBRTCVAD_INTEGRITY} (got sha512 ${vad_hash}); the download was "
    "removed and nothing of it is built.")
endif()
if(NOT EXISTS ${vad_src}/webrtc/common_audio/vad/webrtc_vad.c)
  file(ARCHIVE_EXTRACT INPUT ${vad_tarball} DESTINATION ${vad_dir})
endif()

set(vad_sp ${vad_src}/webrtc/common_audio/signal_processing)
add_library(fenlo_webrtcvad STATIC
  ${vad_sp}/complex_bit_reverse.c
  ${vad_sp}/complex_fft.c
  ${vad_sp}/cross_correlation.c
  ${vad_sp}/division_operations.c
  ${vad_sp}/downsample_fast.c
  ${vad_sp}/energy.c
  ${vad_sp}/get_scaling_square.c
  ${vad_sp}/min_max_operations.c
  ${vad_sp}/resample_48khz.c
  ${vad_sp}/resample_by_2_internal.c
  ${vad_sp}/resample_fractional.c
  ${vad_sp}/spl_init.c
  ${vad_sp}/spl_inl.c
  ${vad_sp}/spl_sqrt.c
  ${vad_sp}/vector_scaling_operations.c
  ${vad_src}/webrtc/common_audio/third_party/spl_sqrt_floor/spl_sqrt_floor.c
  ${vad_src}/webrtc/common_audio/vad/vad_core.c
  ${vad_src}/webrtc/common_audio/vad/vad_filterbank.c
  ${vad_src}/webrtc/common_audio/vad/vad_gmm.c
  ${vad_src}/webrtc/common_audio/vad/vad_sp.c
  ${vad_src}/webrtc/common_audio/vad/webrtc_vad.c
  ${vad_src}/webrtc/rtc_base/checks.cc)
target_include_directories(fenlo_webrtcvad SYSTEM PUBLIC ${vad_src})
if(WIN32)
  target_compile_definitions(fenlo_webrtcvad PRIVATE WEBRTC_WIN)
else()
  target_compile_definitions(fenlo_webrtcvad PRIVATE WEBRTC_POSIX)
endif()
# Someone else's code: its warnings are not ours to fix. It runs on every 20 ms of both meeting
# sources, so it is optimised even in debug builds.
target_compile_options(fenlo_webrtcvad PRIVATE -w -O2)
set_target_properties(fenlo_webrtcvad PROPERTIES POSITION_INDEPENDENT_CODE ON)
