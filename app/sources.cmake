# The sources of the application's libraries, by room, for app/ and for
# the fuzz build (which builds the same code with its own compiler and
# flags, without the executable).
#
#   core/    targets, requests, discovery, interfaces, outcomes, escaping,
#            and the state the front ends share
#   script/  the output for scripts: JSON Lines objects (--verify's
#            among them), password files
#   batch/   --batch: rows from a file, many devices at once
set(qd_app_core_sources app_state.cpp build_request.cpp discovery.cpp
  host_drops.cpp mac_forms.cpp
  netpath.cpp printable.cpp request.cpp route.cpp status.cpp target.cpp
  address_check.cpp params.cpp i18n.cpp watch.cpp range.cpp families.cpp
  verify_text.cpp)
list(TRANSFORM qd_app_core_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/core/)
set(qd_app_script_sources json_lines.cpp batch_json.cpp diagnose_json.cpp
    password_file.cpp site_json.cpp)
list(TRANSFORM qd_app_script_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/script/)
set(qd_app_batch_sources batch.cpp batch_rows.cpp exchange.cpp loops.cpp run_rows.cpp
  report.cpp)
list(TRANSFORM qd_app_batch_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/batch/)
