# Test programs that use JUCE link the plug-in's shared code and this main().
add_library(kestrunel_juce_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/common/juce_test_main.cpp)
target_link_libraries(kestrunel_juce_test_main PRIVATE Kestrunel GTest::gtest)

kestrunel_add_juce_test(processor_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/processor/processor_basics_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor/parameters_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor/engine_host_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor/device_block_size_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor/state_chunk_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor/state_mutation_test.cpp)

kestrunel_add_juce_test(processor_concurrency_tests LABELS concurrency SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/processor/engine_host_concurrency_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor/preset_loading_test.cpp)

kestrunel_add_juce_test(processor_analytics_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/services/ServiceTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor/processor_analytics_test.cpp)
target_link_libraries(processor_analytics_tests PRIVATE kestrunel_fakecloud)
target_include_directories(processor_analytics_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/services)

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/vst3host ${CMAKE_CURRENT_BINARY_DIR}/vst3host)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/standalone ${CMAKE_CURRENT_BINARY_DIR}/standalone)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/services ${CMAKE_CURRENT_BINARY_DIR}/services)

kestrunel_add_juce_test(preset_model_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/processor/preset_info_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor/preset_validator_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor/built_in_presets_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor/preset_documents_test.cpp)

kestrunel_add_juce_test(preset_render_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/processor/preset_render_test.cpp)
target_include_directories(preset_render_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine)

# The host-state and preset-validator fuzz target, driven by our own seeded mutation driver so that
# it builds with the rest in every configuration. CTest runs a fixed number of inputs from a fixed
# seed; tools/test.sh runs it once more for a bounded time in the sanitizer build.
add_executable(state_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/state_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_driver.cpp)
target_link_libraries(state_fuzz PRIVATE Kestrunel PkgConfig::CJSON)
set(KESTRUNEL_STATE_FUZZ_INPUTS
  -dict=${CMAKE_CURRENT_LIST_DIR}/fuzz/state.dict -dict=${CMAKE_CURRENT_LIST_DIR}/fuzz/preset.dict
  ${CMAKE_CURRENT_LIST_DIR}/fuzz/state_seeds ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds ${CMAKE_CURRENT_LIST_DIR}/engine/data)
add_test(NAME state_fuzz COMMAND state_fuzz -runs=300 -seed=14 -max_total_time=120
         -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/state_fuzz- ${KESTRUNEL_STATE_FUZZ_INPUTS})
set_tests_properties(state_fuzz PROPERTIES LABELS "fuzz" TIMEOUT 600 COST 110)

# The community client's fuzz target: list replies, preset downloads and cover images, driven the
# same way.
add_executable(community_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/community_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_driver.cpp)
target_link_libraries(community_fuzz PRIVATE Kestrunel PkgConfig::CJSON)
set(KESTRUNEL_COMMUNITY_FUZZ_INPUTS
  -dict=${CMAKE_CURRENT_LIST_DIR}/fuzz/community.dict -dict=${CMAKE_CURRENT_LIST_DIR}/fuzz/preset.dict
  ${CMAKE_CURRENT_LIST_DIR}/fuzz/community_seeds ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds)
add_test(NAME community_fuzz COMMAND community_fuzz -runs=300 -seed=22 -max_total_time=120
         -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/community_fuzz- ${KESTRUNEL_COMMUNITY_FUZZ_INPUTS})
set_tests_properties(community_fuzz PROPERTIES LABELS "fuzz" TIMEOUT 600)

# The settings file's reader, writer and store under the same driver, with a time limit for each
# input, so that a reader going round without progress fails.
add_executable(settings_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/settings_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_driver.cpp)
target_link_libraries(settings_fuzz PRIVATE Kestrunel PkgConfig::CJSON)
add_test(NAME settings_fuzz COMMAND settings_fuzz -runs=3000 -seed=31 -max_total_time=120 -timeout=10
         -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/settings_fuzz- -dict=${CMAKE_CURRENT_LIST_DIR}/fuzz/settings.dict
         ${CMAKE_CURRENT_LIST_DIR}/fuzz/settings_seeds)
set_tests_properties(settings_fuzz PROPERTIES LABELS "fuzz" TIMEOUT 600)

# The sign-in receiver's request handling under the same driver: raw requests, fixed seed in CTest,
# a bounded run with a new seed in tools/test.sh.
add_executable(loopback_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/loopback_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_driver.cpp)
target_link_libraries(loopback_fuzz PRIVATE Kestrunel PkgConfig::CJSON)
add_test(NAME loopback_fuzz COMMAND loopback_fuzz -runs=20000 -seed=19 -max_total_time=120
         -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/loopback_fuzz- -dict=${CMAKE_CURRENT_LIST_DIR}/fuzz/loopback.dict
         ${CMAKE_CURRENT_LIST_DIR}/fuzz/loopback_seeds)
set_tests_properties(loopback_fuzz PROPERTIES LABELS "fuzz" TIMEOUT 600)

# The window: design kit, launcher, editor shell. Pictures are compared with the references kept
# in tests/editor/reference; each run writes its own into the build folder.
add_library(kestrunel_editor_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/editor/ImageCompare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/FieldPictures.cpp ${CMAKE_CURRENT_LIST_DIR}/editor/ChromiumEdits.cpp)
target_link_libraries(kestrunel_editor_test_support PRIVATE Kestrunel)
target_compile_definitions(kestrunel_editor_test_support PRIVATE
  KESTRUNEL_EDITOR_REFERENCE_DIR="${CMAKE_CURRENT_LIST_DIR}/editor/reference"
  KESTRUNEL_EDITOR_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}/editor-pictures")

kestrunel_add_juce_test(editor_kit_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/editor/theme_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/shaping_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/launcher_test.cpp)
# The shaping test reads a face's metrics with FreeType, as the kit does.
pkg_check_modules(KESTRUNEL_TEST_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
target_link_libraries(editor_kit_tests PRIVATE kestrunel_editor_test_support PkgConfig::KESTRUNEL_TEST_FREETYPE)

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/library ${CMAKE_CURRENT_BINARY_DIR}/library)

# The editor window under Xvfb, with the fake cloud: its layout, its meters, its pictures, its
# notices and the footer message of deep XML each a CTest test of their own, the rest another
# (beside three other window programs on four cores at a load of 30 on 8, each took 45 to 85 s).
kestrunel_add_juce_test(editor_window_tests GUI COST 85
  PARTS "layout=EditorTest.WindowPlaces*:EditorTest.ZoomSetting*:EditorTest.ContentSizes*:EditorTest.ResizingBackAndForth*:EditorTest.AReopenedEditor*"
        "meters=EditorTest.TimerDrives*:EditorTest.ATickAllocates*:EditorTest.ClipMark*:EditorTest.EditedMark*"
        "screenshots=ScreenshotTest.*"
        "notices=NoticesTest.Update*:NoticesTest.AnAutomatic*:NoticesTest.AnUpdateNote*:NoticesTest.DownloadUpdate*:NoticesTest.OnlySafe*:NoticesTest.WithoutAKnownUpdate*:NoticesTest.OfflineBanner*:NoticesTest.Footer*:NoticesTest.AWindowCount*:NoticesTest.WindowWithAMessage*"
        "footer_message_id=NoticesTest.AFooterMessageId*"
  SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/services/ServiceTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/editor_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/screenshot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/notices_test.cpp)
target_link_libraries(editor_window_tests PRIVATE kestrunel_editor_test_support kestrunel_fakecloud)
target_include_directories(editor_window_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/services)

# The panels and the first-run overlay under Xvfb, with the fake cloud's account service and a
# headless browser for the sign-in, in CTest tests of comparable size: the sign-in through the
# browser, the other sign-ins, the Save As saves, the Save As of the current sound, the Save As
# field's caret, its edits, its scrolling, its names, its right-to-left names, its names in every
# script, its texts at each zoom and the panels at larger zooms. A window at a large zoom is costly
# to draw in a sanitizer build: beside three other window programs on four cores at a load of 30 to
# 40 on 8, the first took 125 s, the texts at the three zooms 470 s together, the larger zooms
# 190 s, the others 25 to 100 s; on two cores beside twelve busy processes the caret and the edits
# together ran out 600 s. Typing into the field repaints much of the window at each key, and that
# work grows most of all with the load: two test runs at once on 8 cores beside 16 busy processes
# took 380 to 440 s for the field's edits and scrolling together, and as long again for its names,
# right-to-left names and scripts, against 17 to 22 s on two quiet cores; each is an entry of its
# own. Every wait in them is bounded, so the longer time-out only lets honest work end.
kestrunel_add_juce_test(panel_window_tests GUI COST 300
  PARTS "sign_in_browser=PanelTest.SignInFromThePanel*"
        "sign_in=PanelTest.ASignIn*:PanelTest.WhileSigningIn*:PanelTest.AListenFailure*:PanelTest.FirstRunSignIn*"
        "save_as=PanelTest.SaveAsBlocks*:PanelTest.SaveAsReturn*:PanelTest.SaveAsCancel*"
        "save_as_current=PanelTest.SaveAsOfTheCurrentSound*"
        "save_as_caret=PanelTest.SaveAsCaret*"
        "save_as_edits=PanelTest.SaveAsFieldEdits*"
        "save_as_scrolls=PanelTest.SaveAsFieldScrolls*"
        "save_as_names=PanelTest.SaveAsNames*"
        "save_as_field=PanelTest.SaveAsNameField*"
        "save_as_scripts=PanelTest.SaveAsShows*"
        "save_as_texts_100=Zooms/PanelZoomTest.SaveAsTexts*/100"
        "save_as_texts_125=Zooms/PanelZoomTest.SaveAsTexts*/125"
        "save_as_texts_150=Zooms/PanelZoomTest.SaveAsTexts*/150"
        "larger_zooms=PanelTest.PanelsAtLargerZooms*"
  SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/services/ServiceTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/AccountTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/panel_test.cpp)
target_link_libraries(panel_window_tests PRIVATE kestrunel_editor_test_support kestrunel_fakecloud)
target_include_directories(panel_window_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/services)

# The preset browser under Xvfb, with the fake cloud's community service: the search field's
# pictures after each key, its other tests, the long community list, and the pictures of the tabs,
# the menu and the toasts each a CTest test of their own, the rest another (beside three other
# window programs on four cores at a load of 30 on 8, they took 105 s, 60 s, 85 s, 60 s and 50 s).
kestrunel_add_juce_test(browser_view_tests GUI COST 105
  PARTS "search_keys=BrowserTest.SearchFieldShowsExactlyItsSelection*"
        "search_field=BrowserTest.SearchCaret*:BrowserTest.SearchFieldShowsRightToLeft*:BrowserTest.SearchFieldArrows*:BrowserTest.SearchFieldEdits*:BrowserTest.SearchFieldDraws*:BrowserTest.SearchFieldScrolls*"
        "long_list=BrowserTest.ALongCommunityList*"
        "pictures=BrowserTest.PicturesOfTabs*:BrowserTest.PresetMenuGeometry*:BrowserTest.ATallToast*:BrowserTest.AToastWithALong*"
  SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/services/ServiceTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/views/BrowserTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/views/browser_test.cpp)
target_link_libraries(browser_view_tests PRIVATE kestrunel_editor_test_support kestrunel_fakecloud)
target_include_directories(browser_view_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/services ${CMAKE_CURRENT_LIST_DIR}/editor)

# The header, its account pill and the settings menu in the editor under Xvfb, with the fake
# cloud's community and account services.
kestrunel_add_juce_test(header_window_tests GUI COST 110 SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/services/ServiceTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/views/BrowserTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/header_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/settings_menu_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/header_screenshot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/refusal_storm_test.cpp)
target_link_libraries(header_window_tests PRIVATE kestrunel_editor_test_support kestrunel_fakecloud)
target_include_directories(header_window_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/services ${CMAKE_CURRENT_LIST_DIR}/editor
                           ${CMAKE_CURRENT_LIST_DIR}/views)

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/community ${CMAKE_CURRENT_BINARY_DIR}/community)
# The controls column and the output strip inside the editor under Xvfb, with the fake cloud.
kestrunel_add_juce_test(views_window_tests GUI COST 60 SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/services/ServiceTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/views/views_test.cpp)
target_link_libraries(views_window_tests PRIVATE kestrunel_editor_test_support kestrunel_fakecloud)
target_include_directories(views_window_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/services ${CMAKE_CURRENT_LIST_DIR}/editor)

kestrunel_add_juce_test(views_automation_tests GUI LABELS concurrency SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/services/ServiceTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/views/views_automation_test.cpp)
target_link_libraries(views_automation_tests PRIVATE kestrunel_fakecloud)
target_include_directories(views_automation_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/services ${CMAKE_CURRENT_LIST_DIR}/editor)

# The editor's preset actions under Xvfb: loads and downloads, the Open Preset dialog, Save As,
# copies into My Presets and removal with Undo, against the fake cloud: the downloads, the toasts,
# the saves through the panel and the dialog, the Save As of a community preset and removal to the
# trash each a CTest test of their own, the rest another (beside three other window programs on four
# cores at a load of 30 on 8, they took 100 s, 75 s, 85 s, 65 s, 80 s and 45 s).
kestrunel_add_juce_test(preset_actions_tests GUI COST 100
  PARTS "downloads=PresetActionsTest.CommunityDownload*:PresetActionsTest.OnlyTheLatestDownload*"
        "toasts=PresetActionsTest.FileLoadProblems*:PresetActionsTest.PicturesOfAProblemToast*:PresetActionsTest.AToast*"
        "save_as=PresetActionsTest.WithoutAudio*:PresetActionsTest.OpenPresetDialog*:PresetActionsTest.SaveTheCurrentSound*:PresetActionsTest.AnEditedSound*:PresetActionsTest.ARightToLeftName*"
        "community_save_as=PresetActionsTest.SaveAsOfACommunityPreset*"
        "trash=PresetActionsTrashTest.*"
  SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/services/ServiceTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/preset_actions_test.cpp)
target_link_libraries(preset_actions_tests PRIVATE kestrunel_editor_test_support kestrunel_fakecloud)
target_include_directories(preset_actions_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/services ${CMAKE_CURRENT_LIST_DIR}/editor)

# The standalone program driven end to end with real input events, a browser and the fake cloud.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/e2e ${CMAKE_CURRENT_BINARY_DIR}/e2e)

# The editor of a build whose cloud settings still hold their placeholders, under Xvfb, without a
# fake cloud.
kestrunel_add_juce_test(unconfigured_window_tests GUI COST 60 SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/editor/unconfigured_test.cpp)
target_include_directories(unconfigured_window_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/editor)
target_link_libraries(unconfigured_window_tests PRIVATE kestrunel_editor_test_support)

# The editor's window on a laptop's display: zoom and size stay inside its usable area.
kestrunel_add_juce_test(window_fit_tests GUI SCREEN 1366x768 SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/services/ServiceTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/window_fit_test.cpp)
target_link_libraries(window_fit_tests PRIVATE kestrunel_editor_test_support kestrunel_fakecloud)
target_include_directories(window_fit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/services)

# Windows of the program in processes of their own beside one that keeps the settings lock.
add_executable(window_settings_child ${CMAKE_CURRENT_LIST_DIR}/editor/window_settings_child.cpp)
target_link_libraries(window_settings_child PRIVATE Kestrunel)
target_include_directories(window_settings_child PRIVATE ${CMAKE_CURRENT_LIST_DIR}/editor ${CMAKE_CURRENT_LIST_DIR}/common)
kestrunel_add_juce_test(window_settings_tests GUI LABELS concurrency SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/services/ServiceTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor/window_settings_test.cpp)
target_link_libraries(window_settings_tests PRIVATE kestrunel_fakecloud)
target_include_directories(window_settings_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/services)
target_compile_definitions(window_settings_tests PRIVATE KESTRUNEL_SETTINGS_CHILD="$<TARGET_FILE:settings_child>"
                           KESTRUNEL_WINDOW_CHILD="$<TARGET_FILE:window_settings_child>")
add_dependencies(window_settings_tests settings_child window_settings_child)

# Fonts from the user's folders: a second program draws the kit's text in a home the tests fill
# with hostile fonts, pipes and links.
add_executable(font_child ${CMAKE_CURRENT_LIST_DIR}/fonts/font_child.cpp)
target_link_libraries(font_child PRIVATE Kestrunel)
kestrunel_add_juce_test(hostile_font_tests COST 60 SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fonts/TinyFont.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fonts/hostile_font_test.cpp)
target_include_directories(hostile_font_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(hostile_font_tests PRIVATE KESTRUNEL_FONT_CHILD="$<TARGET_FILE:font_child>")
add_dependencies(hostile_font_tests font_child)

# JUCE's own text handling of bytes that are not valid UTF-8 (cmake/juce-patches).
kestrunel_add_juce_test(framework_text_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/framework/juce_text_test.cpp)

# Every unit of the build compiles JUCE from the patched copy (cmake/JucePatches.cmake).
add_test(NAME juce_patched_everywhere
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tools/juce_patched_everywhere_test.sh
                 ${CMAKE_BINARY_DIR} ${KESTRUNEL_JUCE_SYSTEM_MODULES_DIR} ${JUCE_MODULES_DIR})
