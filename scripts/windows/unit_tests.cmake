# The unit tests of the Windows build, each a program of its own run under wine.
# The unit tests that talk to loopback peers, write settings or capture standard error: the test
# support of tests/support/ for them, over Winsock, the registry and the standard handles (the tests that
# run the Linux demo product as a child, discovery_test and forwarding_test, are left to the Linux
# build; the end-to-end tests of tests/wine/ run the hub's discovery against it).
add_library(hub_test_support_windows STATIC
  ${HUB_ROOT}/tests/support/http_request.cpp
  ${HUB_ROOT}/tests/windows/support/loopback_server_windows.cpp
  ${HUB_ROOT}/tests/windows/support/test_settings_windows.cpp
  ${HUB_ROOT}/tests/windows/support/output_capture_windows.cpp
  ${HUB_ROOT}/tests/support/docs_fixture.cpp)
target_include_directories(hub_test_support_windows PUBLIC ${HUB_ROOT}/tests)
target_link_libraries(hub_test_support_windows PUBLIC zelmorahub gtest ws2_32)
hub_short_test_build(hub_test_support_windows)
set(HUB_WINDOWS_UNIT_TESTS
  wire/json_wire_test wire/jsonrpc_test wire/json_seam_test wire/deadline_test wire/system_proxy_test
  docs/event_stream_test docs/docs_endpoint_test docs/request_line_test
  catalog/catalog_test instances/products_test instances/window_cache_test instances/probe_gate_test
  trace/text_test trace/error_echo_test app/worker_pool_test app/line_loop_test tray/menu_model_test
  platform/timer_test wire/json_values_test wire/json_scan_test wire/tool_result_test wire/json_members_test
  mcp/cancellation_test mcp/progress_test wire/redirect_test)
foreach(test ${HUB_WINDOWS_UNIT_TESTS})
  string(REPLACE "/" "_" name ${test})
  add_executable(${name} ${HUB_ROOT}/tests/unit/${test}.cpp $<TARGET_OBJECTS:hub_resources>)
  target_link_libraries(${name} PRIVATE zelmorahub gtest_main)
  hub_short_test_build(${name})
  # Header-only test support (support/number_text.h).
  target_include_directories(${name} PRIVATE ${HUB_ROOT}/tests)
  target_link_options(${name} PRIVATE -static -s)
  add_test(NAME ${name} COMMAND ${name})
endforeach()

# The Windows platform layer against the real system.
add_executable(platform_windows_test ${HUB_ROOT}/tests/windows/platform_windows_test.cpp
  $<TARGET_OBJECTS:hub_resources>)
target_link_libraries(platform_windows_test PRIVATE zelmorahub gtest_main)
hub_short_test_build(platform_windows_test)
target_include_directories(platform_windows_test PRIVATE ${HUB_ROOT}/tests)
target_link_options(platform_windows_test PRIVATE -static -s)
add_test(NAME platform_windows_test COMMAND platform_windows_test)

# The Windows-side peer of the tray tests of tests/wine/.
add_executable(tray_command ${HUB_ROOT}/tests/windows/tray_command.cpp)
target_link_options(tray_command PRIVATE -static -municode)
target_link_libraries(tray_command PRIVATE user32)

set(HUB_WINDOWS_PEER_TESTS
  wire/http_test wire/http_body_cap_test instances/instance_call_test catalog/refresh_test
  mcp/initialize_test tray/client_title_test app/handle_line_test app/entry_test mcp/modern_era_test
  docs/docs_session_test docs/exchange_progress_test wire/transport_failure_test)
# Cases that cannot pass under wine 8.0, each with the reason:
# - WinHTTP under wine ignores the cancellation of a request: a request given only a token waits
#   for the server (the calls of the hub race their deadline instead, as InstanceCallFailures shows).
# - WinHTTP hands response headers over as Latin-1: a header of UTF-8 bytes beyond ASCII reads back
#   mangled (the HTTP seam keeps the library's text; noted for its owners).
# - The read of an open event stream that lost its race to the deadline ends with an exception of
#   the library that the test does not expect when the connection is dropped.
# - WinHTTP under wine hands over no line of a chunked stream that stays open (the first read of
#   HttpSeam.LinesAreReadWhileTheStreamStaysOpenAndTheDeadlineEndsIt fails there too), so the
#   answer in a stream held open is not read before the exchange's limit.
# - The table of IsTimeout builds its errors from errno values, which the Windows library's
#   http_exception(int) reads as Win32 codes (the library's own reports carry the generic
#   category, so the hub's check holds; the end-to-end busy instance under wine shows it).
set(HUB_WINDOWS_EXCLUDED_wire_http_test
  HttpSeam.ARequestCarriesItsMethodHeadersAndBodyAndTheReplyReadsBack
  HttpSeam.LinesAreReadWhileTheStreamStaysOpenAndTheDeadlineEndsIt)
set(HUB_WINDOWS_EXCLUDED_docs_docs_session_test
  DocsSession.TheAnswerInAStreamHeldOpenEndsTheExchangeAndTheConnection
  DocsSession.ARedirectsLocationOfBytesBeyondAsciiIsShownAsVisibleAscii)
set(HUB_WINDOWS_EXCLUDED_instances_instance_call_test
  InstanceCallDeadline.EndsARequestTheClientWouldStillWaitFor
  IsTimeout.TellsRunningOutOfTimeFromEveryOtherFailure)
foreach(test ${HUB_WINDOWS_PEER_TESTS})
  string(REPLACE "/" "_" name ${test})
  add_executable(${name} ${HUB_ROOT}/tests/unit/${test}.cpp $<TARGET_OBJECTS:hub_resources>)
  target_link_libraries(${name} PRIVATE hub_test_support_windows gtest_main)
  hub_short_test_build(${name})
  target_link_options(${name} PRIVATE -static -s)
  if(DEFINED HUB_WINDOWS_EXCLUDED_${name})
    list(JOIN HUB_WINDOWS_EXCLUDED_${name} ":" excluded)
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=-${excluded})
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
endforeach()
