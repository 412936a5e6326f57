# Spatial encoder throughput: MP3 frames of six-channel input encoded per second, as a multiple of
# real time at 44.1 kHz, against the bare transforms of the same frames measured in the same run.
if(TARGET kv_spatial)
  add_executable(bench_spatial_encoder ${CMAKE_CURRENT_LIST_DIR}/spatial/bench_spatial_encoder.cpp)
  target_link_libraries(bench_spatial_encoder PRIVATE kv_spatial)
endif()
