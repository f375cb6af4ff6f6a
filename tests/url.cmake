# The URL parser's conformance runner: runs a file in the format of the
# web-platform-tests urltestdata.json; ctest runs it on the copy in
# tests/data/wpt.
add_executable(url_conformance ${CMAKE_CURRENT_SOURCE_DIR}/conformance/url_conformance.cpp)
target_include_directories(url_conformance PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/conformance)
target_link_libraries(url_conformance PRIVATE shell_url nlohmann_json::nlohmann_json)
add_test(NAME url_conformance
         COMMAND url_conformance ${CMAKE_SOURCE_DIR}/tests/data/wpt/urltestdata.json)
set_tests_properties(url_conformance PROPERTIES LABELS "conformance;url")

# The runner must find and count a wrong expectation (and exit non-zero, which
# url_conformance_exit_status checks; a pass regex alone ignores the status).
add_test(NAME url_conformance_reports_failures
         COMMAND url_conformance ${CMAKE_CURRENT_SOURCE_DIR}/conformance/url_conformance_selftest.json)
set_tests_properties(url_conformance_reports_failures PROPERTIES
                     LABELS "conformance;url"
                     PASS_REGULAR_EXPRESSION "pathname: got \"/c\", want \"/not-c\".*1 passed, 1 failed\n$")
add_test(NAME url_conformance_exit_status
         COMMAND url_conformance ${CMAKE_CURRENT_SOURCE_DIR}/conformance/url_conformance_selftest.json)
set_tests_properties(url_conformance_exit_status PROPERTIES LABELS "conformance;url" WILL_FAIL TRUE)
