# Adds the sanitizer flags to every target of the build, JUCE's modules included,
# so that the plug-in, the standalone program and the test programs agree.
if(KESTRUNEL_SANITIZE)
  # Line tables are enough for sanitizer reports and keep the JUCE build quick.
  set(_san_flags "-fsanitize=${KESTRUNEL_SANITIZE}" "-fno-omit-frame-pointer" "-g1")
  if(KESTRUNEL_SANITIZE MATCHES "undefined")
    list(APPEND _san_flags "-fno-sanitize-recover=undefined")
  endif()
  add_compile_options(${_san_flags})
  add_link_options("-fsanitize=${KESTRUNEL_SANITIZE}")
  message(STATUS "Sanitizers: ${KESTRUNEL_SANITIZE}")
endif()

# The run-time options every sanitized program of this build runs with. They travel with the
# build: CTest reads the file written here before any test of the build (discovery included) and
# sets them in its own environment, so that `ctest --test-dir build/asan -R NAME` from a new shell
# runs a test exactly as tools/test.sh does; tools/test.sh sources the shell form for the programs
# it starts itself (the fuzzers). Options already in the environment are kept and win.
#   verify_asan_link_order=0: the window tests preload libX11 (KestrunelTesting.cmake), which puts
#   a library before ASan's runtime in the load order.
#   The ThreadSanitizer suppressions name Debian's cpp-httplib (the fake cloud's server), which
#   is not built with ThreadSanitizer; its internals are not ours to check.
if(KESTRUNEL_SANITIZE)
  set(KESTRUNEL_SANITIZER_OPTIONS
      "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:abort_on_error=0:verify_asan_link_order=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
  set(_ctest_lines "# Written by CMake (cmake/Sanitizers.cmake): the sanitizers' run-time options.\n")
  set(_shell_lines "# Written by CMake (cmake/Sanitizers.cmake): the sanitizers' run-time options.\n")
  foreach(option IN LISTS KESTRUNEL_SANITIZER_OPTIONS)
    string(REGEX MATCH "^[A-Z_]+" variable "${option}")
    string(REGEX REPLACE "^[A-Z_]+=" "" value "${option}")
    string(APPEND _ctest_lines
           "string(FIND \"\$ENV{${variable}}\" \"${value}\" _kestrunel_at)\n"
           "if(DEFINED ENV{${variable}} AND NOT \"\$ENV{${variable}}\" STREQUAL \"\")\n"
           "  if(NOT _kestrunel_at EQUAL 0)\n"
           "    set(ENV{${variable}} \"${value}:\$ENV{${variable}}\")\n"
           "  endif()\n"
           "else()\n"
           "  set(ENV{${variable}} \"${value}\")\n"
           "endif()\n")
    string(APPEND _shell_lines "export ${variable}=\"${value}\${${variable}:+:\$${variable}}\"\n")
  endforeach()
  file(WRITE "${CMAKE_BINARY_DIR}/sanitizer_environment.cmake" "${_ctest_lines}")
  file(WRITE "${CMAKE_BINARY_DIR}/sanitizer_environment.sh" "${_shell_lines}")
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY TEST_INCLUDE_FILES
               "${CMAKE_BINARY_DIR}/sanitizer_environment.cmake")
endif()
