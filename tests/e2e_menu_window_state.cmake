# End-to-end: the menu's page and zoom commands with the leave-page
# confirmation, keys that reach the page before the menu, full screen, the
# page's minimum size and the window-state file across runs, under a window
# manager. Builds on tests/e2e.cmake (included before this file, see
# tests/CMakeLists.txt), which defines the program fixture, how a test gets
# its bus and display, and the test server's addresses.
if(QUORVANTEL_GTK AND DEFINED QV_E2E_PROGRAM)
  set(QV_E2E_DESKTOP_TESTS
    MenuTest.test_title_bar_is_one_dark_strip_with_the_menu
    MenuTest.test_reload_asks_a_busy_page_first
    MenuTest.test_closing_the_confirmation_without_a_button_keeps_the_page
    MenuTest.test_about_shows_the_program_icon
    MenuTest.test_zoom_in_out_and_actual_size
    MenuTest.test_back_and_forward_move_through_history
    WindowStateTest.test_moved_and_resized_window_comes_back
    WindowStateTest.test_maximized_at_exit_keeps_the_size_from_before
    WindowStateTest.test_position_on_no_monitor_keeps_the_created_position
    WindowStateTest.test_corrupt_file_is_ignored_and_replaced
    WindowStateTest.test_maximized_record_restores_the_same_position_every_run
    WindowStateTest.test_a_move_right_after_start_up_is_saved
    WindowStateTest.test_a_path_that_is_no_small_regular_file_is_replaced
    MinimumSizeTest.test_the_page_keeps_its_minimum_size_when_the_window_is_made_smaller
    KeysTest.test_a_page_that_keeps_the_menu_keys_gets_them_and_the_menu_does_not_act
    KeysTest.test_a_page_that_lets_ctrl_r_go_sees_it_and_the_menu_reloads
    HungPageTest.test_ctrl_q_quits_while_the_page_hangs
    HungPageTest.test_f11_enters_full_screen_while_the_page_hangs
    HungPageTest.test_ctrl_r_asks_and_reload_gives_a_fresh_live_page
    HungPageTest.test_view_reload_by_mouse_asks_and_reloads_a_hung_page
    HungPageTest.test_a_page_busy_in_chunks_still_gets_each_key_first_and_once
    FullScreenTest.test_f11_enters_and_leaves_and_every_accelerator_works_in_full_screen
    FullScreenTest.test_the_title_bar_shows_while_the_pointer_is_at_the_top_edge
    SmallScreenTest.test_revealed_window_fits_the_work_area
    SmallScreenTest.test_title_bar_above_the_screen_is_recentred_with_the_frame)
  foreach(test ${QV_E2E_DESKTOP_TESTS})
    string(REGEX REPLACE "^MenuTest\\.test_" "menu_" name "${test}")
    string(REGEX REPLACE "^WindowStateTest\\.test_" "window_state_" name "${name}")
    string(REGEX REPLACE "^SmallScreenTest\\.test_" "small_screen_" name "${name}")
    string(REGEX REPLACE "^MinimumSizeTest\\.test_" "minimum_size_" name "${name}")
    string(REGEX REPLACE "^KeysTest\\.test_" "keys_" name "${name}")
    string(REGEX REPLACE "^HungPageTest\\.test_" "hung_page_" name "${name}")
    string(REGEX REPLACE "^FullScreenTest\\.test_" "full_screen_" name "${name}")
    qv_e2e_program_test(${name} test_menu_window_state.${test} qv_e2e_program)
  endforeach()
endif()
