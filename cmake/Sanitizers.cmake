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
