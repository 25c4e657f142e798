# The developer page in a real browser (headless Chromium driven by playwright-core,
# installed with `npm ci` in tests/browser). Skipped (77) when Chromium, Node or the
# npm packages are missing.
find_program(SKIFF_NODE node)
set(SKIFF_BROWSER_TEST ${CMAKE_SOURCE_DIR}/tests/browser/error_page.test.mjs)
if(SKIFF_NODE)
  add_test(NAME browser.error_page COMMAND ${SKIFF_NODE} ${SKIFF_BROWSER_TEST}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
else()
  add_test(NAME browser.error_page
    COMMAND sh -c "echo 'SKIP: node is not installed'; exit 77")
endif()
set_tests_properties(browser.error_page PROPERTIES
  ENVIRONMENT "STRATEGY_SERVER=$<TARGET_FILE:strategy-server>;E2E_BUILD_DIR=${CMAKE_BINARY_DIR}"
  SKIP_RETURN_CODE 77
  TIMEOUT 180)
