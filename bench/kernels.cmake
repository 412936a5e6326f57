# The 512-point real FFT round trip against a textbook radix-2 complex FFT, and every SIMD kernel
# against its portable version, each pair measured in the same run.
if(TARGET kv_kernels)
  add_executable(bench_kernels ${CMAKE_CURRENT_LIST_DIR}/kernels/bench_kernels.cpp)
  target_link_libraries(bench_kernels PRIVATE kv_kernels)
endif()
