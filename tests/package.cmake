# Packaging: the install layout and the release archive, checked without a
# display (the program is installed and packaged, never started).
if(QUORVANTEL_GTK)
  add_executable(qv_accept_package ${CMAKE_CURRENT_LIST_DIR}/package/accept_package.cpp)
  target_link_libraries(qv_accept_package PRIVATE shell_updater shell_internal PkgConfig::SODIUM)

  add_test(NAME package_install_layout
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package/install_layout.sh ${CMAKE_BINARY_DIR})
  add_test(NAME package_release_archive_round_trip
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package/package_roundtrip.sh
                   ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} $<TARGET_FILE:qv_accept_package>)
  set_tests_properties(package_install_layout package_release_archive_round_trip PROPERTIES
    LABELS "e2e-lite;package" TIMEOUT 300 RESOURCE_LOCK qv_package_install)
endif()

# Test trust is a configure-time decision: refused without its option and
# with a release build type.
add_test(NAME package_configure_refuses_test_trust
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package/configure_test_trust.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(package_configure_refuses_test_trust PROPERTIES LABELS "e2e-lite;package" TIMEOUT 300)
