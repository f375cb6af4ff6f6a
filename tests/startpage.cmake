# The start page in a real engine: WebKitGTK under a virtual display and a
# private session bus. The system's Python is named explicitly because the
# GObject bindings are Debian packages, invisible to other interpreters.
find_program(QV_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(QV_XVFB_RUN xvfb-run)
find_program(QV_DBUS_RUN_SESSION dbus-run-session)
if(QUORVANTEL_GTK AND QV_SYSTEM_PYTHON AND QV_XVFB_RUN AND QV_DBUS_RUN_SESSION)
  # xvfb-run checks for a free display number before its server claims it;
  # starting the search at 99 keeps it clear of the end-to-end tests running
  # meanwhile, whose servers take the lowest free numbers.
  add_test(NAME startpage_webkit
           COMMAND "${QV_DBUS_RUN_SESSION}" -- "${QV_XVFB_RUN}" -a -n 99 -s "-screen 0 1280x800x24"
                   "${QV_SYSTEM_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/startpage/startpage_test.py"
                   "${QV_FRONTEND_PATH}")
  set_tests_properties(startpage_webkit PROPERTIES LABELS "startpage;e2e" TIMEOUT 600)
endif()
