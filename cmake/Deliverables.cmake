# The two deliverables, the VST3 plug-in and the standalone program, built from one shared-code
# library that also holds JUCE's modules. Test programs link that library, so JUCE is compiled
# once per build configuration.

# Debian's JUCE with the project's patches applied (cmake/JucePatches.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/JucePatches.cmake)

# JUCE's debug flags ask for full debug information, which in a sanitizer build makes the
# instrumented objects a quarter slower to compile and larger to link; a sanitizer's report uses
# the line tables alone.
if(KESTRUNEL_SANITIZE)
  set_property(TARGET juce_recommended_config_flags PROPERTY INTERFACE_COMPILE_OPTIONS
               "$<$<CONFIG:Debug>:-g1;-O0>;$<$<CONFIG:Release>:-O3>")
endif()

# The undefined-behaviour checks are for our own code: JUCE's module sources compiled with them
# take twice as long, and what they could report inside Debian's JUCE is not ours to mend.
# AddressSanitizer checks JUCE's accesses as it checks ours.
if(KESTRUNEL_SANITIZE MATCHES "undefined")
  file(GLOB juce_module_sources ${JUCE_MODULES_DIR}/juce_*/juce_*.cpp)
  set_source_files_properties(${juce_module_sources} PROPERTIES COMPILE_OPTIONS "-fno-sanitize=undefined")
endif()

juce_add_plugin(Kestrunel
  PRODUCT_NAME "Zarmik Kestrunel"
  COMPANY_NAME "Morvath Plenn"
  VERSION 1.0.0
  BUNDLE_ID "com.morvathplenn.zarmikkestrunel"
  PLUGIN_MANUFACTURER_CODE Mrvp
  PLUGIN_CODE Zkst
  FORMATS VST3 Standalone
  VST3_CATEGORIES Fx
  IS_SYNTH FALSE
  NEEDS_MIDI_INPUT TRUE
  NEEDS_MIDI_OUTPUT FALSE
  IS_MIDI_EFFECT FALSE
  EDITOR_WANTS_KEYBOARD_FOCUS TRUE
  COPY_PLUGIN_AFTER_BUILD FALSE
  NEEDS_CURL TRUE
  NEEDS_WEB_BROWSER FALSE
  DESCRIPTION "Real-time voice processor")

target_compile_definitions(Kestrunel
  PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=1
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_MODAL_LOOPS_PERMITTED=0
    JUCE_JACK=1
    JUCE_ALSA=1)

target_include_directories(Kestrunel PUBLIC ${CMAKE_SOURCE_DIR})

target_link_libraries(Kestrunel
  PRIVATE
    juce::juce_audio_utils
    juce::juce_audio_plugin_client
    juce::juce_dsp
  PUBLIC
    kestrunel_engine
    juce::juce_recommended_config_flags
    )
target_link_libraries(Kestrunel PRIVATE juce::juce_recommended_warning_flags)

# Everything built from our own sources for the deliverables lives in these folders.
add_subdirectory(services)
add_subdirectory(processor)
add_subdirectory(kit)
add_subdirectory(editor)
add_subdirectory(views)
add_subdirectory(resources)

# Test programs include JUCE's module headers but compile none of the module sources again.
target_include_directories(Kestrunel PUBLIC ${JUCE_MODULES_DIR})
