# Run by CTest after the test discovery: gives the discovered multi-thread tests their
# "concurrency" label (the discovery step keeps only the first label of a list).
foreach(test IN LISTS engine_concurrency_tests_TESTS)
  set_tests_properties("${test}" PROPERTIES LABELS "engine;concurrency")
endforeach()
