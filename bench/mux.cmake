# Multiplexer throughput: processFrame over the frames of a fixture with encoder-sized chunks, as a
# multiple of real time, against copying the same frames and chunks measured in the same run.
if(TARGET kv_mux)
  add_executable(bench_mux_process_frame ${CMAKE_CURRENT_LIST_DIR}/mux/bench_mux_process_frame.cpp)
  target_link_libraries(bench_mux_process_frame PRIVATE kv_mux)
  target_compile_definitions(bench_mux_process_frame PRIVATE KV_TEST_DATA_DIR="${KV_TEST_DATA_DIR}")
endif()

# Layer III Huffman coder: l3CodeGranuleSpectrum per granule-channel against counting each candidate table on
# a pass of its own, measured in the same run.
if(TARGET kv_mux)
  add_executable(bench_l3_huffman ${CMAKE_CURRENT_LIST_DIR}/mux/bench_l3_huffman.cpp)
  target_link_libraries(bench_l3_huffman PRIVATE kv_mux)
endif()
