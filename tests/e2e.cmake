# End-to-end suite: the real GTK backend and program under Xvfb, each test in
# its own D-Bus session and X server.
if(QUORVANTEL_GTK)
  add_executable(qv_backend_smoke ${CMAKE_CURRENT_LIST_DIR}/e2e/backend_smoke.cpp)
  target_link_libraries(qv_backend_smoke PRIVATE shell_gtk nlohmann_json::nlohmann_json)
  add_executable(qv_fake_file_manager ${CMAKE_CURRENT_LIST_DIR}/e2e/fake_file_manager.cpp)
  target_link_libraries(qv_fake_file_manager PRIVATE PkgConfig::GTK)

  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QV_E2E_DIR ${CMAKE_CURRENT_LIST_DIR}/e2e)
  set(QV_E2E_ARTIFACTS ${CMAKE_BINARY_DIR}/e2e-artifacts)
  set(QV_E2E_RUN dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24")

  set(QV_E2E_BACKEND_TESTS
    local_origin_reveal_and_scripts
    navigation_new_windows_and_frames
    download_gets_a_free_name_and_is_revealed
    second_process_forwards_its_link
    dialog_label_and_menu_accelerator
    geometry_monitors_and_folders
    closing_the_window_ends_with_status_zero
    restart_from_a_worker_runs_the_exit_step
    restart_on_the_main_thread_skips_the_exit_step)
  foreach(name ${QV_E2E_BACKEND_TESTS})
    add_test(NAME e2e_backend_${name}
             COMMAND ${QV_E2E_RUN} ${Python3_EXECUTABLE} -m unittest -v test_backend.BackendTest.test_${name}
             WORKING_DIRECTORY ${QV_E2E_DIR})
    set_tests_properties(e2e_backend_${name} PROPERTIES
      LABELS e2e TIMEOUT 300 RESOURCE_LOCK qv_e2e_display
      ENVIRONMENT "QV_SMOKE_BIN=$<TARGET_FILE:qv_backend_smoke>;QV_FM_BIN=$<TARGET_FILE:qv_fake_file_manager>;QV_ARTIFACTS=${QV_E2E_ARTIFACTS};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()
