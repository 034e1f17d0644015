# Helpers that register test programs with CTest.
#
# kestrunel_add_engine_test(<name> SOURCES <files...> [LABELS <labels...>])
#   A GoogleTest program on the voice engine alone (no JUCE). Each test case is its own CTest test.
#
# kestrunel_add_juce_test(<name> SOURCES <files...> [GUI] [SCREEN <w>x<h>] [LABELS <labels...>] [COST <n>]
#                         [ONE_CORE <test patterns...>] [PARTS <part>=<test patterns>...])
#   A GoogleTest program linked with the plug-in's shared code (JUCE modules compiled once there)
#   and a main() that initialises JUCE's message manager. GUI programs run under xvfb-run as one
#   CTest test (on a screen of SCREEN pixels when given); the others list their cases to CTest.
#   COST (seconds, roughly, of the program's longest test) has CTest start it among the first
#   when it has no times of its own yet (a fresh checkout), so that the longest tests do not end
#   a parallel run alone; CTest's own measurements replace it after a run. It sets the time-out
#   too: three times the cost, and never under 600 s (the time-out of a test without a cost), so
#   that a machine three times slower than a quiet one stays well inside it.
#   PARTS (window programs) splits the program into several CTest tests, each short enough to end
#   well inside its time-out on a slow machine: each <part>=<patterns> (GoogleTest patterns joined
#   by ":") is the test <name>_<part>, and <name> runs the rest.
#   ONE_CORE names the program's tests (GoogleTest patterns, e.g. "Suite.Name" or "Suite.*Busy*")
#   that crowd one core (OnOneCore in tests/services/ServiceTestSupport.h) with processes or
#   threads that never wait: they hold the CTest resource lock "one_core", so that no two of them
#   ever run at once, whichever programs they are in.

# The lock every test that crowds a core holds (ONE_CORE above; for a test registered by hand,
# set_tests_properties(<test> PROPERTIES RESOURCE_LOCK ${KESTRUNEL_ONE_CORE_LOCK})).
set(KESTRUNEL_ONE_CORE_LOCK one_core)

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

# _kestrunel_register_test(<name> [GUI] LABELS <labels...> [SCREEN <w>x<h>] [COST <n>]
#                          [ONE_CORE <patterns...>] [PARTS <part>=<patterns>...])
function(_kestrunel_register_test name)
  cmake_parse_arguments(ARG "GUI" "SCREEN;COST" "LABELS;ONE_CORE;PARTS" ${ARGN})
  set(labels "${ARG_LABELS}")
  if("concurrency" IN_LIST labels)
    add_dependencies(concurrency_tests ${name})
  endif()
  set(cost "")
  set(timeout 600)
  if(NOT "${ARG_COST}" STREQUAL "")
    set(cost COST ${ARG_COST})
    math(EXPR timeout "${ARG_COST} * 3")
    if(timeout LESS 600)
      set(timeout 600)
    endif()
  endif()
  if(ARG_GUI)
    if(ARG_ONE_CORE)
      message(FATAL_ERROR "${name}: a window program runs as whole CTest tests; give the one that "
                          "crowds a core RESOURCE_LOCK ${KESTRUNEL_ONE_CORE_LOCK}")
    endif()
    find_program(KESTRUNEL_XVFB_RUN xvfb-run REQUIRED)
    set(screen "${KESTRUNEL_TEST_SCREEN}")
    if(NOT "${ARG_SCREEN}" STREQUAL "")
      set(screen "${ARG_SCREEN}")
    endif()
    # Each part is a CTest test of its own (<name>_<part>), running the program's tests that its
    # patterns name; the test <name> runs all the others.
    set(tests ${name})
    set(filters "")
    set(rest "")
    foreach(part IN LISTS ARG_PARTS)
      string(REGEX MATCH "^([A-Za-z0-9_]+)=(.+)$" matched "${part}")
      if(NOT matched)
        message(FATAL_ERROR "${name}: PARTS takes <part>=<test patterns>, not \"${part}\"")
      endif()
      list(APPEND tests ${name}_${CMAKE_MATCH_1})
      list(APPEND filters "--gtest_filter=${CMAKE_MATCH_2}")
      string(APPEND rest ":${CMAKE_MATCH_2}")
    endforeach()
    if(rest STREQUAL "")
      set(filters "")
    else()
      string(SUBSTRING "${rest}" 1 -1 rest)
      list(PREPEND filters "--gtest_filter=-${rest}")
    endif()
    foreach(test IN LISTS tests)
      set(filter "")
      if(filters)
        list(POP_FRONT filters filter)
      endif()
      add_test(NAME ${test}
               COMMAND ${KESTRUNEL_XVFB_RUN} -a -s "-screen 0 ${screen}x24" $<TARGET_FILE:${name}> ${filter})
      set_tests_properties(${test} PROPERTIES LABELS "gui;${labels}" TIMEOUT ${timeout}
                           ENVIRONMENT "${KESTRUNEL_GUI_TEST_ENVIRONMENT}" ${cost})
    endforeach()
  else()
    if(ARG_PARTS)
      message(FATAL_ERROR "${name}: CTest runs each of its tests on its own already")
    endif()
    # Test discovery keeps only the first item of a list-valued property, so the labels travel
    # as one word ("engine_concurrency"); `ctest -L` matches labels as regular expressions.
    string(REPLACE ";" "_" joined_labels "${labels}")
    string(REPLACE ";" ":" one_core "${ARG_ONE_CORE}")
    if(one_core STREQUAL "")
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES LABELS "${joined_labels}" TIMEOUT ${timeout} ${cost})
    else()
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${one_core}"
                           PROPERTIES LABELS "${joined_labels}" TIMEOUT ${timeout} ${cost})
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${one_core}"
                           PROPERTIES LABELS "${joined_labels}" TIMEOUT ${timeout} ${cost}
                                      RESOURCE_LOCK ${KESTRUNEL_ONE_CORE_LOCK})
    endif()
  endif()
endfunction()

function(kestrunel_add_engine_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestrunel_engine kestrunel_test_support GTest::gtest_main GTest::gmock)
  # The test cases' own code is unoptimised in a debug build: the engine they drive keeps the
  # build's optimisation, and optimising the expanded test macros costs more than running them.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  _kestrunel_register_test(${name} LABELS engine ${ARG_LABELS})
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
  cmake_parse_arguments(ARG "GUI" "SCREEN;COST" "SOURCES;LABELS;ONE_CORE;PARTS" ${ARGN})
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
  set(gui "")
  if(ARG_GUI)
    set(gui GUI)
  endif()
  _kestrunel_register_test(${name} ${gui} LABELS juce ${ARG_LABELS} SCREEN "${ARG_SCREEN}" COST "${ARG_COST}"
                           ONE_CORE ${ARG_ONE_CORE} PARTS ${ARG_PARTS})
endfunction()
