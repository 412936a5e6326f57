# Upmix throughput (multiple of real time at 44.1 kHz stereo) against ffmpeg's surround filter on the
# same decoded input, in the same run.
if(TARGET kv_upmix)
  add_executable(bench_upmix ${CMAKE_CURRENT_LIST_DIR}/upmix/bench_upmix.cpp)
  target_link_libraries(bench_upmix PRIVATE kv_upmix)
  target_compile_definitions(bench_upmix PRIVATE KV_TEST_DATA_DIR="${KV_TEST_DATA_DIR}")
endif()
