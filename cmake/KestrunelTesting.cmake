# Helpers that register test programs with CTest.
#
# kestrunel_add_engine_test(<name> SOURCES <files...> [LABELS <labels...>])
#   A GoogleTest program on the voice engine alone (no JUCE). Each test case is its own CTest test.
#
# kestrunel_add_juce_test(<name> SOURCES <files...> [GUI] [SCREEN <w>x<h>] [LABELS <labels...>] [COST <n>])
#   A GoogleTest program linked with the plug-in's shared code (JUCE modules compiled once there)
#   and a main() that initialises JUCE's message manager. GUI programs run under xvfb-run as one
#   CTest test (on a screen of SCREEN pixels when given); the others list their cases to CTest.
#   COST (seconds, roughly, of the program's longest test) has CTest start it among the first
#   when it has no times of its own yet (a fresh checkout), so that the longest tests do not end
#   a parallel run alone; CTest's own measurements replace it after a run.

include(GoogleTest)

# Every test program labelled "concurrency" is a dependency of this target, so that a
# ThreadSanitizer build can build just those programs.
if(NOT TARGET concurrency_tests)
  add_custom_target(concurrency_tests)
endif()

# JUCE loads libX11 at run time and unloads it when it shuts down; Xlib's own caches then look
# leaked to LeakSanitizer. Programs that open windows keep libX11 mapped for the whole run.
find_library(KESTRUNEL_X11_LIBRARY NAMES libX11.so.6 X11)
set(KESTRUNEL_GUI_TEST_ENVIRONMENT "LD_PRELOAD=${KESTRUNEL_X11_LIBRARY}")

# The screen of a window test: large enough for the largest window at the largest zoom
# (2160 x 1440), so that only the tests that ask for a small display meet one.
set(KESTRUNEL_TEST_SCREEN "2560x1600")

function(_kestrunel_register_test name gui labels)
  if("concurrency" IN_LIST labels)
    add_dependencies(concurrency_tests ${name})
  endif()
  set(cost "")
  if(ARGC GREATER 4 AND NOT "${ARGV4}" STREQUAL "")
    set(cost COST ${ARGV4})
  endif()
  if(gui)
    find_program(KESTRUNEL_XVFB_RUN xvfb-run REQUIRED)
    set(screen "${KESTRUNEL_TEST_SCREEN}")
    if(ARGC GREATER 3 AND NOT "${ARGV3}" STREQUAL "")
      set(screen "${ARGV3}")
    endif()
    add_test(NAME ${name}
             COMMAND ${KESTRUNEL_XVFB_RUN} -a -s "-screen 0 ${screen}x24" $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "gui;${labels}" TIMEOUT 600
                         ENVIRONMENT "${KESTRUNEL_GUI_TEST_ENVIRONMENT}" ${cost})
  else()
    # Test discovery keeps only the first item of a list-valued property, so the labels travel
    # as one word ("engine_concurrency"); `ctest -L` matches labels as regular expressions.
    string(REPLACE ";" "_" joined_labels "${labels}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${joined_labels}" TIMEOUT 600 ${cost})
  endif()
endfunction()

function(kestrunel_add_engine_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestrunel_engine kestrunel_test_support GTest::gtest_main GTest::gmock)
  # The test cases' own code is unoptimised in a debug build: the engine they drive keeps the
  # build's optimisation, and optimising the expanded test macros costs more than running them.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  _kestrunel_register_test(${name} FALSE "engine;${ARG_LABELS}")
endfunction()

# The test helpers that many programs list (the fake cloud's set-up, the account's, the library's,
# the browser's, the pointer of the window tests) are compiled once, as object libraries, and
# linked into every program that lists them: each is a JUCE translation unit, costly to compile.
set(KESTRUNEL_SHARED_TEST_SOURCES ServiceTestSupport.cpp AccountTestSupport.cpp LibraryTestSupport.cpp
    BrowserTestSupport.cpp gui_test_pointer.cpp)

function(_kestrunel_shared_test_objects source out)
  get_filename_component(base "${source}" NAME_WE)
  set(lib "kestrunel_objects_${base}")
  if(NOT TARGET ${lib})
    set(tests "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests")
    add_library(${lib} OBJECT "${source}")
    target_link_libraries(${lib} PRIVATE Kestrunel kestrunel_test_support kestrunel_fakecloud
                          GTest::gtest GTest::gmock)
    target_include_directories(${lib} PRIVATE ${tests}/services ${tests}/editor ${tests}/processor
                               ${tests}/library ${tests}/views)
  endif()
  set(${out} ${lib} PARENT_SCOPE)
endfunction()

function(kestrunel_add_juce_test name)
  cmake_parse_arguments(ARG "GUI" "SCREEN;COST" "SOURCES;LABELS" ${ARGN})
  if(ARG_GUI)
    list(APPEND ARG_SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/common/gui_test_pointer.cpp)
  endif()
  set(own_sources "")
  set(shared_objects "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(base "${source}" NAME)
    if(base IN_LIST KESTRUNEL_SHARED_TEST_SOURCES)
      _kestrunel_shared_test_objects("${source}" lib)
      list(APPEND shared_objects ${lib})
    else()
      list(APPEND own_sources "${source}")
    endif()
  endforeach()
  add_executable(${name} ${own_sources})
  target_link_libraries(${name} PRIVATE Kestrunel kestrunel_test_support kestrunel_juce_test_main
                        ${shared_objects} GTest::gtest GTest::gmock)
  _kestrunel_register_test(${name} "${ARG_GUI}" "juce;${ARG_LABELS}" "${ARG_SCREEN}" "${ARG_COST}")
endfunction()
