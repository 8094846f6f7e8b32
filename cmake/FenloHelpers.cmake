include(GoogleTest)

# fenlo_test(<name> LABELS <label>... SOURCES <file>... [LIBS <target>...] [XVFB] [SERIAL]
#            [FILTER <GoogleTest filter of the cases to register>])
# One GoogleTest executable; every test case in it becomes a CTest test carrying the labels.
# XVFB runs the cases under their own virtual X server (the GTK backend and the X11 platform layer);
# those cases also carry the `gui` label, which the ThreadSanitizer stage leaves out (GTK, GLib and
# Xlib are not built with it).
function(fenlo_test name)
  cmake_parse_arguments(T "XVFB;SERIAL" "TIMEOUT;FILTER" "LABELS;SOURCES;LIBS" ${ARGN})
  if(T_XVFB)
    list(APPEND T_LABELS gui)
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_XVFB AND NOT WIN32)
    # Starts a private Xvfb for the process before any case runs (tests/support/xvfb_main.cpp).
    target_link_libraries(${name} PRIVATE ${T_LIBS} fenlo_test_xvfb_main GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Only the first label goes through PROPERTIES, which is flattened (a second label would shift
  # TIMEOUT and RUN_SERIAL out of place); the script below adds them all.
  list(GET T_LABELS 0 first_label)
  set(props LABELS ${first_label} TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  set(filter)
  if(T_FILTER)
    set(filter TEST_FILTER ${T_FILTER})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    ${filter}
    TEST_PREFIX "${name}."
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    # gtest_discover_tests flattens a list inside PROPERTIES (the second label would become a
    # property name), so a test with several labels gets them from a script run after discovery.
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_script}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${T_LABELS}]==])\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
endfunction()

# fenlo_fuzz(<name> SOURCES <file>... [LIBS <target>...])
# A libFuzzer target in the fuzz build; in the other builds its corpus and saved crash cases
# replay as an ordinary test through tests/fuzz/replay_main.cpp.
function(fenlo_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(FENLO_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME fuzz_replay.${name}
      COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz;${F_LABELS}" TIMEOUT 120)
  endif()
endfunction()

# fenlo_room(<name> [DIR <folder>] [RECURSE] [DEPENDS <room>...] [LIBS <target>...])
# One room of src/: a static library `fenlo_<name>` built from the folder's sources, linking only
# the rooms it names. Each room's folder and declared rooms are written to rooms.txt in the build
# tree so the layering test can check every include against what the room links.
function(fenlo_room name)
  cmake_parse_arguments(R "RECURSE;INTERFACE_ONLY" "DIR" "DEPENDS;LIBS;SOURCES" ${ARGN})
  if(NOT R_DIR)
    set(R_DIR ${name})
  endif()
  set(src_dir ${PROJECT_SOURCE_DIR}/src/${R_DIR})
  if(R_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${src_dir}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${src_dir}/*.cpp)
  endif()
  list(APPEND sources ${R_SOURCES})
  string(REPLACE "/" "_" target_suffix ${name})
  set(target fenlo_${target_suffix})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED SPDLOG_FMT_EXTERNAL)
  set(links)
  foreach(dep ${R_DEPENDS})
    string(REPLACE "/" "_" dep_suffix ${dep})
    list(APPEND links fenlo_${dep_suffix})
  endforeach()
  target_link_libraries(${target} PUBLIC ${links} ${R_LIBS})
  string(REPLACE ";" " " depends_text "${R_DEPENDS}")
  set_property(GLOBAL APPEND PROPERTY FENLO_ROOM_LINES "${R_DIR} ${name}: ${depends_text}")
endfunction()

# Writes the room table read by the layering test: "<folder> <room>: <rooms it links>" a line.
function(fenlo_write_room_table)
  get_property(lines GLOBAL PROPERTY FENLO_ROOM_LINES)
  list(JOIN lines "\n" text)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/rooms.txt CONTENT "${text}\n" @ONLY)
endfunction()
