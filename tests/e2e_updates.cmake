# End-to-end scenarios of the update checks: the program's e2e build, copied
# into a throwaway install folder, against the test server's update endpoint.
# Uses the program suite's settings, so it is read after tests/e2e.cmake.
if(QUORVANTEL_GTK AND DEFINED QV_E2E_PROGRAM)
  set(QV_E2E_UPDATE_TESTS
    the_check_at_start_up_shows_no_dialog
    nothing_newer_when_asked_says_up_to_date
    a_failing_endpoint_when_asked_says_so
    a_release_signed_with_another_key_leaves_the_program_in_place)
  foreach(name ${QV_E2E_UPDATE_TESTS})
    qv_e2e_program_test(updates_${name} test_updates.UpdateTest.test_${name} qv_e2e_program)
  endforeach()

  # Installing needs a release the program accepts: the program built again
  # with an update key whose secret key the tests hold, at the running version
  # and as a newer release that scripts/package packaged and signed.
  set(QV_E2E_UPDATE_ROOT ${CMAKE_BINARY_DIR}/e2e-update-program)
  add_test(NAME e2e_update_program_build
           COMMAND ${Python3_EXECUTABLE} ${QV_E2E_DIR}/build_update_program.py ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                   ${QV_E2E_NETWORK} ${QV_E2E_PORT} ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER})
  # After the program's e2e build, whose compiled objects it mostly reuses.
  set_tests_properties(e2e_update_program_build PROPERTIES
    LABELS e2e TIMEOUT 1800 FIXTURES_SETUP qv_e2e_update_program FIXTURES_REQUIRED qv_e2e_program
    COST 5000 ENVIRONMENT "${QV_E2E_BUILD_ENV}")
  set(QV_E2E_INSTALL_TESTS
    later_keeps_the_update_and_the_item_offers_it_again_then_restart_now
    restart_now_on_a_busy_page_asks_first)
  qv_e2e_program_test(updates_an_http_update_endpoint_stops_start_up
    test_updates.StartUpTest.test_an_http_update_endpoint_stops_start_up "qv_e2e_program;qv_e2e_update_program"
    QV_HTTP_ENDPOINT_PROGRAM_BIN=${QV_E2E_UPDATE_ROOT}/http-endpoint/quorvantel-desktop)
  foreach(name ${QV_E2E_INSTALL_TESTS})
    qv_e2e_program_test(updates_${name} test_updates.InstallTest.test_${name} "qv_e2e_program;qv_e2e_update_program"
      QV_UPDATE_PROGRAM_BIN=${QV_E2E_UPDATE_ROOT}/current/quorvantel-desktop
      QV_UPDATE_RELEASE=${QV_E2E_UPDATE_ROOT}/release)
  endforeach()
endif()
