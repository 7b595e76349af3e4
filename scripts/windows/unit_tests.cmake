# The unit tests of the Windows build, each a program of its own run under wine.
set(HUB_WINDOWS_UNIT_TESTS
  wire/json_wire_test wire/jsonrpc_test wire/json_seam_test wire/deadline_test wire/system_proxy_test
  docs/event_stream_test docs/docs_endpoint_test
  catalog/catalog_test instances/products_test instances/window_cache_test
  trace/text_test trace/error_echo_test app/worker_pool_test app/line_loop_test tray/menu_model_test
  platform/timer_test wire/json_values_test)
foreach(test ${HUB_WINDOWS_UNIT_TESTS})
  string(REPLACE "/" "_" name ${test})
  add_executable(${name} ${HUB_ROOT}/tests/unit/${test}.cpp $<TARGET_OBJECTS:hub_resources>)
  target_link_libraries(${name} PRIVATE zelmorahub gtest_main)
  # Header-only test support (support/number_text.h).
  target_include_directories(${name} PRIVATE ${HUB_ROOT}/tests)
  target_link_options(${name} PRIVATE -static)
  add_test(NAME ${name} COMMAND ${name})
endforeach()

# The Windows platform layer against the real system.
add_executable(platform_windows_test ${HUB_ROOT}/tests/windows/platform_windows_test.cpp
  $<TARGET_OBJECTS:hub_resources>)
target_link_libraries(platform_windows_test PRIVATE zelmorahub gtest_main)
target_link_options(platform_windows_test PRIVATE -static)
add_test(NAME platform_windows_test COMMAND platform_windows_test)

# The Windows-side peer of the tray tests of tests/wine/.
add_executable(tray_command ${HUB_ROOT}/tests/windows/tray_command.cpp)
target_link_options(tray_command PRIVATE -static -municode)
target_link_libraries(tray_command PRIVATE user32)
