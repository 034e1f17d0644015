# JUCE from Debian's packages, with the project's patches to it (cmake/juce-patches/*.patch).
#
# At configure time Debian's module tree is copied into the build tree and each patch is applied to
# the copy; the juce:: module targets are then registered from the copy, through Debian's own
# JUCEConfig.cmake with its module folder replaced. Every target of the build (the plug-in, the
# standalone program, the test programs, the VST3 test host's own copy of JUCE) compiles JUCE's
# sources and includes JUCE's headers from the patched copy only, so every translation unit sees
# one definition. JUCE_MODULES_DIR names the copy.
#
# How the copy is made, and the checksum guard: cmake/JucePatchTree.cmake.

set(KESTRUNEL_JUCE_VERSION 7.0.5)
set(KESTRUNEL_JUCE_PATCH_DIR "${CMAKE_CURRENT_LIST_DIR}/juce-patches")

find_path(KESTRUNEL_JUCE_CONFIG_DIR JUCEConfig.cmake
          PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake /usr/lib/cmake /usr/local/lib/cmake
          PATH_SUFFIXES JUCE-${KESTRUNEL_JUCE_VERSION}
          NO_DEFAULT_PATH)
if(NOT KESTRUNEL_JUCE_CONFIG_DIR)
  message(FATAL_ERROR "JUCE ${KESTRUNEL_JUCE_VERSION} was not found (Debian's packages juce-modules-source "
                      "and juce-tools: bash tools/install-deps.sh)")
endif()

file(READ "${KESTRUNEL_JUCE_CONFIG_DIR}/JUCEConfig.cmake" _juce_config)
string(REGEX MATCH "set\\(JUCE_MODULES_DIR \"([^\"]+)\"" _juce_match "${_juce_config}")
set(KESTRUNEL_JUCE_SYSTEM_MODULES_DIR "${CMAKE_MATCH_1}")
if(NOT _juce_match OR NOT IS_DIRECTORY "${KESTRUNEL_JUCE_SYSTEM_MODULES_DIR}")
  message(FATAL_ERROR "${KESTRUNEL_JUCE_CONFIG_DIR}/JUCEConfig.cmake names no module folder that exists")
endif()

set(_juce_patched_root "${CMAKE_BINARY_DIR}/juce-patched")
set(KESTRUNEL_JUCE_MODULES_DIR "${_juce_patched_root}/modules")

file(GLOB _juce_patches LIST_DIRECTORIES FALSE "${KESTRUNEL_JUCE_PATCH_DIR}/*.patch")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_juce_patches} "${KESTRUNEL_JUCE_PATCH_DIR}")

include(${CMAKE_CURRENT_LIST_DIR}/JucePatchTree.cmake)
kestrunel_patch_juce_tree("${KESTRUNEL_JUCE_SYSTEM_MODULES_DIR}" "${KESTRUNEL_JUCE_PATCH_DIR}"
                          "${KESTRUNEL_JUCE_MODULES_DIR}")

# Debian's JUCEConfig.cmake with the copy as its module folder: the module targets, their sources,
# include folders and module paths all come from the copy.
string(REPLACE "${KESTRUNEL_JUCE_SYSTEM_MODULES_DIR}" "${KESTRUNEL_JUCE_MODULES_DIR}" _juce_config "${_juce_config}")
string(REPLACE "\${CMAKE_CURRENT_LIST_DIR}" "${KESTRUNEL_JUCE_CONFIG_DIR}" _juce_config "${_juce_config}")
file(WRITE "${_juce_patched_root}/JUCEConfig.cmake.new" "${_juce_config}")
configure_file("${_juce_patched_root}/JUCEConfig.cmake.new" "${_juce_patched_root}/cmake/JUCEConfig.cmake" COPYONLY)
configure_file("${KESTRUNEL_JUCE_CONFIG_DIR}/JUCEConfigVersion.cmake"
               "${_juce_patched_root}/cmake/JUCEConfigVersion.cmake" COPYONLY)

# A build folder configured before the patches came in remembers Debian's folder in JUCE_DIR, which
# find_package would take first.
set(JUCE_DIR "${_juce_patched_root}/cmake" CACHE PATH "JUCE's package folder: the patched copy" FORCE)
find_package(JUCE ${KESTRUNEL_JUCE_VERSION} EXACT CONFIG REQUIRED
             PATHS "${_juce_patched_root}/cmake" NO_DEFAULT_PATH)

if(NOT JUCE_MODULES_DIR STREQUAL KESTRUNEL_JUCE_MODULES_DIR)
  message(FATAL_ERROR "JUCE's modules are registered from ${JUCE_MODULES_DIR}, not from the patched copy")
endif()
message(STATUS "JUCE ${JUCE_VERSION}: modules from ${JUCE_MODULES_DIR}")
