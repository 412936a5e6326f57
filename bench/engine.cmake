# kvencode on a 60 s 192 kbit/s stereo file against ffmpeg's surround filter in the same run.
if(TARGET kvencode)
  add_executable(bench_engine_kvencode ${CMAKE_CURRENT_LIST_DIR}/engine/bench_kvencode.cpp)
  target_compile_definitions(bench_engine_kvencode PRIVATE KVENCODE_PATH="$<TARGET_FILE:kvencode>")
  add_dependencies(bench_engine_kvencode kvencode)
endif()
