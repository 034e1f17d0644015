# Makes the patched copy of JUCE's module tree (cmake/JucePatches.cmake).
#
#   kestrunel_patch_juce_tree(<system module folder> <patch folder> <copy's folder>)
#
# Each patch (<patch folder>/*.patch, applied in name order with `patch -p1` inside the module
# folder) names in its header, in lines "# sha256 <file> <hash>", the checksum of every file it
# changes: when the system's file is not the one the patch was written for, the function stops
# with an error naming the file, before anything is copied. The copy is made again only when the
# patches or the system's tree change (a stamp file beside the copy records what it was made
# from), so calling it again applies nothing twice and leaves every file as it was.
#
# Also runs as a script, for the tests:
#   cmake -DSYSTEM_DIR=<dir> -DPATCH_DIR=<dir> -DOUTPUT_DIR=<dir> -P cmake/JucePatchTree.cmake

function(kestrunel_patch_juce_tree system_dir patch_dir output_dir)
  find_program(KESTRUNEL_PATCH patch)
  if(NOT KESTRUNEL_PATCH)
    message(FATAL_ERROR "The program patch is needed to apply the project's patches to JUCE "
                        "(Debian's package patch: bash tools/install-deps.sh)")
  endif()

  file(GLOB patches LIST_DIRECTORIES FALSE "${patch_dir}/*.patch")
  list(SORT patches)

  # What the copy is made from: every file of the system's tree (name, size and time) and every
  # patch, in order.
  file(GLOB_RECURSE system_files LIST_DIRECTORIES FALSE RELATIVE "${system_dir}" "${system_dir}/*")
  list(SORT system_files)
  set(listing "")
  foreach(file IN LISTS system_files)
    file(TIMESTAMP "${system_dir}/${file}" time "%s" UTC)
    file(SIZE "${system_dir}/${file}" size)
    string(APPEND listing "${file} ${size} ${time}\n")
  endforeach()
  string(SHA256 listing_hash "${listing}")
  set(stamp_text "modules ${system_dir} ${listing_hash}\n")

  set(patched_files "")
  foreach(patch IN LISTS patches)
    file(SHA256 "${patch}" patch_hash)
    get_filename_component(patch_name "${patch}" NAME)
    string(APPEND stamp_text "patch ${patch_name} ${patch_hash}\n")

    # Every file the patch changes has a recorded checksum, and the system's file still has it.
    file(STRINGS "${patch}" changed REGEX "^\\+\\+\\+ ")
    file(STRINGS "${patch}" checksums REGEX "^# sha256 ")
    if(NOT changed)
      message(FATAL_ERROR "${patch} changes no file")
    endif()
    foreach(line IN LISTS changed)
      string(REGEX REPLACE "^\\+\\+\\+ b/([^\t ]+).*$" "\\1" file "${line}")
      set(expected "")
      foreach(checksum IN LISTS checksums)
        if(checksum MATCHES "^# sha256 ([^ ]+) ([0-9a-f]+)$" AND CMAKE_MATCH_1 STREQUAL file)
          set(expected "${CMAKE_MATCH_2}")
        endif()
      endforeach()
      if(expected STREQUAL "")
        message(FATAL_ERROR "${patch} changes ${file} but records no checksum for it (a line "
                            "\"# sha256 ${file} <hash>\" in its header)")
      endif()
      list(APPEND patched_files "${file}")
      set(system_file "${system_dir}/${file}")
      if(NOT EXISTS "${system_file}")
        message(FATAL_ERROR "JUCE's file ${system_file}, which ${patch_name} changes, does not exist: "
                            "the installed JUCE is not the one the patch was written for")
      endif()
      file(SHA256 "${system_file}" actual)
      if(NOT actual STREQUAL expected)
        message(FATAL_ERROR "JUCE's file ${system_file} is not the one ${patch_name} was written for "
                            "(SHA-256 ${actual}, expected ${expected}): the installed JUCE differs from "
                            "the one the project patches. Check whether the new version still has the "
                            "fault the patch mends, then update or drop the patch.")
      endif()
    endforeach()
  endforeach()

  set(stamp "${output_dir}.stamp")
  set(stamp_old "")
  if(EXISTS "${stamp}" AND IS_DIRECTORY "${output_dir}")
    file(READ "${stamp}" stamp_old)
  endif()
  if(stamp_old STREQUAL stamp_text)
    return()
  endif()

  message(STATUS "JUCE: copying ${system_dir} and applying the project's patches")
  # The copy is made beside the old one and takes its place only once every patch applied.
  set(staging "${output_dir}.staging")
  file(REMOVE_RECURSE "${staging}" "${stamp}")
  file(COPY "${system_dir}/" DESTINATION "${staging}")

  # Debian's sources end their lines with CR LF; the patches are kept with plain line ends, so the
  # files they change are given plain line ends first.
  list(REMOVE_DUPLICATES patched_files)
  foreach(file IN LISTS patched_files)
    file(READ "${staging}/${file}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    file(WRITE "${staging}/${file}" "${text}")
  endforeach()

  foreach(patch IN LISTS patches)
    execute_process(COMMAND "${KESTRUNEL_PATCH}" -p1 --forward --batch --quiet --no-backup-if-mismatch
                            -d "${staging}" -i "${patch}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
      file(REMOVE_RECURSE "${staging}")
      message(FATAL_ERROR "${patch} does not apply to ${system_dir}:\n${output}")
    endif()
  endforeach()

  file(REMOVE_RECURSE "${output_dir}")
  file(RENAME "${staging}" "${output_dir}")
  file(WRITE "${stamp}" "${stamp_text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kestrunel_patch_juce_tree("${SYSTEM_DIR}" "${PATCH_DIR}" "${OUTPUT_DIR}")
endif()
