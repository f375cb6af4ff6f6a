# End-to-end suite: the real GTK backend and program under Xvfb, each test in
# its own D-Bus session and X server.
if(QUORVANTEL_GTK)
  add_executable(qv_backend_smoke ${CMAKE_CURRENT_LIST_DIR}/e2e/backend_smoke.cpp)
  target_link_libraries(qv_backend_smoke PRIVATE shell_gtk nlohmann_json::nlohmann_json)
  add_executable(qv_fake_file_manager ${CMAKE_CURRENT_LIST_DIR}/e2e/fake_file_manager.cpp)
  target_link_libraries(qv_fake_file_manager PRIVATE PkgConfig::GTK)

  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QV_E2E_DIR ${CMAKE_CURRENT_LIST_DIR}/e2e)

  # qv_e2e_listed(MODULE.CLASS.TEST): records a test method that has a ctest
  # test. qv_require_e2e_listed() then fails the configuration when a test
  # method of tests/e2e/test_*.py has none: a method that no list names would
  # silently never run.
  function(qv_e2e_listed test)
    set_property(DIRECTORY APPEND PROPERTY QV_E2E_LISTED ${test})
  endfunction()
  function(qv_require_e2e_listed)
    get_property(listed DIRECTORY PROPERTY QV_E2E_LISTED)
    file(GLOB modules CONFIGURE_DEPENDS "${QV_E2E_DIR}/test_*.py")
    set(missing)
    foreach(path ${modules})
      get_filename_component(module "${path}" NAME_WE)
      file(STRINGS "${path}" lines REGEX "^(class [A-Za-z0-9_]+|    def test_[A-Za-z0-9_]+)")
      set(class "")
      foreach(line ${lines})
        if(line MATCHES "^class ([A-Za-z0-9_]+)")
          set(class "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^    def (test_[A-Za-z0-9_]+)")
          if(NOT "${module}.${class}.${CMAKE_MATCH_1}" IN_LIST listed)
            list(APPEND missing "${module}.${class}.${CMAKE_MATCH_1}")
          endif()
        endif()
      endforeach()
    endforeach()
    if(missing)
      list(JOIN missing ", " names)
      message(FATAL_ERROR "tests/e2e*.cmake registers no ctest test for ${names}")
    endif()
  endfunction()
  set(QV_E2E_ARTIFACTS ${CMAKE_BINARY_DIR}/e2e-artifacts)
  # The program's test builds trust the certificate file in this folder,
  # which each test writes (see build_program.py).
  set(QV_E2E_TLS_DIR ${CMAKE_BINARY_DIR}/e2e-program/tls)
  # Each test gets its own session bus; run_one.py starts its own X server.
  # Where namespaces can be made (root), each test also gets a network of its
  # own and a private copy of the certificate folder (see isolated.sh), so
  # tests of the program run side by side although its test server's
  # addresses and port are compiled in. Elsewhere they take turns.
  execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/e2e/isolated.sh ${QV_E2E_TLS_DIR} true
                  RESULT_VARIABLE _qv_unshare OUTPUT_QUIET ERROR_QUIET)
  if(_qv_unshare EQUAL 0)
    message(STATUS "End-to-end tests: each in a network namespace of its own")
    set(QV_E2E_RUN sh ${CMAKE_CURRENT_LIST_DIR}/e2e/isolated.sh ${QV_E2E_TLS_DIR} dbus-run-session --)
    set(QV_E2E_HOSTS_LOCK "")
  else()
    message(STATUS "End-to-end tests: no namespaces here (not root?); program tests run one at a time")
    set(QV_E2E_RUN dbus-run-session --)
    set(QV_E2E_HOSTS_LOCK RESOURCE_LOCK qv_e2e_hosts)
  endif()
  # The program's own e2e builds take this tree's compile flags (see
  # build_program.py).
  set(_qv_e2e_cxx_flags "${CMAKE_CXX_FLAGS}")
  if(_qv_e2e_cxx_flags MATCHES "-fsanitize=[^ ]*undefined")
    # WebKit's JavaScript engine is built without RTTI yet releases its
    # shared_ptrs through the standard library's inline code, which the
    # executable provides for every module (one definition); the vptr check
    # then reports its objects as having an invalid type.
    string(APPEND _qv_e2e_cxx_flags " -fno-sanitize=vptr")
  endif()
  set(QV_E2E_BUILD_ENV
    "QV_E2E_CXX_FLAGS=${_qv_e2e_cxx_flags};QV_E2E_C_FLAGS=${CMAKE_C_FLAGS};QV_E2E_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}")
  # Every e2e build of the program compiles the same sources with the same
  # flags; only the settings (and what includes them) differ. A compiler
  # cache of this tree's own lets the later builds take the rest from the
  # first. The trees lie side by side at the same depth, so with paths made
  # relative to the source folder their command lines match.
  find_program(QV_CCACHE ccache)
  if(QV_CCACHE)
    list(APPEND QV_E2E_BUILD_ENV
      CMAKE_CXX_COMPILER_LAUNCHER=${QV_CCACHE} CMAKE_C_COMPILER_LAUNCHER=${QV_CCACHE}
      CCACHE_DIR=${CMAKE_BINARY_DIR}/e2e-ccache CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1)
  endif()
  # A sanitizer report anywhere in a test's log fails the test (see
  # harness.py); halting at the first report keeps it the last thing logged.
  set(QV_E2E_SANITIZER_ENV
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

  set(QV_E2E_BACKEND_TESTS
    local_origin_reveal_and_scripts
    window_stays_hidden_until_the_first_commit
    navigation_new_windows_and_frames
    main_frame_responses_failures_and_leaving
    download_gets_a_free_name_and_is_revealed
    second_process_forwards_its_link
    dialog_label_and_menu_accelerator
    geometry_monitors_and_folders
    closing_the_window_ends_with_status_zero
    restart_from_a_worker_runs_the_exit_step
    restart_on_the_main_thread_skips_the_exit_step
    start_up_failures_end_the_process)
  foreach(name ${QV_E2E_BACKEND_TESTS})
    add_test(NAME e2e_backend_${name}
             COMMAND ${QV_E2E_RUN} ${Python3_EXECUTABLE} run_one.py test_backend.BackendTest.test_${name}
             WORKING_DIRECTORY ${QV_E2E_DIR})
    qv_e2e_listed(test_backend.BackendTest.test_${name})
    set_tests_properties(e2e_backend_${name} PROPERTIES
      LABELS "e2e;backend" TIMEOUT 300 SKIP_RETURN_CODE 77
      ENVIRONMENT "${QV_E2E_SANITIZER_ENV};QV_SMOKE_BIN=$<TARGET_FILE:qv_backend_smoke>;QV_FM_BIN=$<TARGET_FILE:qv_fake_file_manager>;QV_ARTIFACTS=${QV_E2E_ARTIFACTS};PYTHONDONTWRITEBYTECODE=1")
  endforeach()

  # The program itself, compiled a second time with test settings whose hosts
  # are loopback addresses of the test server. Address and port are fixed at
  # build time (they are compiled in), so they are derived from the build
  # folder: two build trees on one machine do not meet.
  string(SHA256 _qv_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${_qv_hash}" 0 2 _qv_a)
  string(SUBSTRING "${_qv_hash}" 2 2 _qv_b)
  string(SUBSTRING "${_qv_hash}" 4 3 _qv_c)
  math(EXPR _qv_a "0x${_qv_a} % 250 + 2")
  math(EXPR _qv_b "0x${_qv_b} % 250 + 2")
  math(EXPR QV_E2E_PORT "0x${_qv_c} % 20000 + 20000")
  set(QV_E2E_NETWORK "127.${_qv_a}.${_qv_b}")
  set(QV_E2E_PROGRAM ${CMAKE_BINARY_DIR}/e2e-program/tree/app/quorvantel-desktop)

  # What every test of the program is given: the program, the helper file
  # manager, where to leave logs, and the test server's addresses.
  set(QV_E2E_PROGRAM_ENV
    ${QV_E2E_SANITIZER_ENV}
    QV_PROGRAM_BIN=${QV_E2E_PROGRAM}
    QV_FM_BIN=$<TARGET_FILE:qv_fake_file_manager>
    QV_ARTIFACTS=${QV_E2E_ARTIFACTS}
    QV_E2E_NETWORK=${QV_E2E_NETWORK}
    QV_E2E_PORT=${QV_E2E_PORT}
    QV_E2E_TRUST=${QV_E2E_TLS_DIR}/trust.pem
    PYTHONDONTWRITEBYTECODE=1)
  # qv_e2e_program_test(NAME MODULE.CLASS.TEST FIXTURES [ENV...]): the test
  # e2e_NAME, run on a display and bus of its own after FIXTURES were set up.
  # Its area label is the first word of NAME (program, menu, updates...).
  function(qv_e2e_program_test name test fixtures)
    qv_e2e_listed(${test})
    string(REGEX REPLACE "_.*$" "" area "${name}")
    add_test(NAME e2e_${name}
             COMMAND ${QV_E2E_RUN} ${Python3_EXECUTABLE} run_one.py ${test}
             WORKING_DIRECTORY ${QV_E2E_DIR})
    set(env ${QV_E2E_PROGRAM_ENV} ${ARGN})
    set_tests_properties(e2e_${name} PROPERTIES
      LABELS "e2e;${area}" TIMEOUT 300 SKIP_RETURN_CODE 77 ${QV_E2E_HOSTS_LOCK}
      FIXTURES_REQUIRED "${fixtures}" ENVIRONMENT "${env}")
  endfunction()

  add_test(NAME e2e_program_build
           COMMAND ${Python3_EXECUTABLE} ${QV_E2E_DIR}/build_program.py ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                   ${QV_E2E_NETWORK} ${QV_E2E_PORT} ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER})
  # Started first: most end-to-end tests wait for it.
  set_tests_properties(e2e_program_build PROPERTIES LABELS e2e TIMEOUT 1800 FIXTURES_SETUP qv_e2e_program
    COST 10000 ENVIRONMENT "${QV_E2E_BUILD_ENV}")

  set(QV_E2E_PROGRAM_TESTS
    start_page_then_app_origin
    offline_screen_then_try_again
    external_link_goes_to_the_browser_and_the_window_returns
    foreign_pages_never_stay_in_the_window
    foreign_challenges_for_credentials_get_no_prompt
    the_app_origin_may_ask_for_credentials
    one_click_in_a_foreign_frame_cannot_flood_the_browser
    four_clicks_on_four_off_site_links_all_reach_the_browser
    foreign_blob_from_a_frame_is_refused_and_app_blobs_show
    forwarding_app_page_hands_over_without_a_flood
    off_site_links_that_fail_are_handed_over_once
    download_from_another_host_is_still_saved
    local_origin_http_alias_is_not_kept_in_the_window
    mailto_is_handed_over_without_navigation
    iframe_of_another_host_stays_in_the_frame
    new_windows_reach_the_browser_only
    editor_hash_route_is_handed_off
    context_menu_script
    download_saved_under_a_free_name_and_revealed
    a_file_manager_that_does_not_answer_keeps_nothing_waiting
    downloads_are_numbered_by_one_rule
    google_sign_in_round_trip
    sign_in_hand_over_waits_for_a_finish_page_that_loads
    reload_asks_a_busy_page_first
    closing_the_window_ends_with_status_zero)
  foreach(name ${QV_E2E_PROGRAM_TESTS})
    qv_e2e_program_test(program_${name} test_program.ProgramTest.test_${name} qv_e2e_program)
  endforeach()
endif()
