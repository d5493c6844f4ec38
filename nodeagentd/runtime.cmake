# Task runtime and agent messaging of the daemon's core (included from nodeagentd/CMakeLists.txt after
# nodeagent_core is defined): tasks and workers, bus transport, reply waiting, control messages,
# incoming messages, server addresses, one-time password, network interfaces.
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)

target_sources(nodeagent_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/totp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qm7_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ctl_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/msg_body.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_reply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bus_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/on_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/later_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon_start.cpp)
target_link_libraries(nodeagent_core PUBLIC PkgConfig::URIPARSER qm7bus)

add_component_test(nodeagent_runtime_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/support.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/runtime_fixture.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/task_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/totp_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/server_url_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/qm7_status_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/ctl_msg_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/on_message_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/network_config_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/daemon_start_test.cpp
  LIBS nodeagent_core)

# The program against the broker and buscli.
add_component_test(nodeagentd_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/support.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/daemon_e2e_test.cpp
  LIBS nodeagent_core qm7bus
  LABELS slow
  TIMEOUT 120)
if(TARGET nodeagentd_e2e_tests)
  target_compile_definitions(nodeagentd_e2e_tests PRIVATE
    NODEAGENTD_PATH="$<TARGET_FILE:nodeagentd>"
    QM7BROKER="$<TARGET_FILE:qm7broker>"
    BUSCLI="$<TARGET_FILE:buscli>"
    MAKE_BUS_CERT="${PROJECT_SOURCE_DIR}/testkit/make-bus-cert")
  add_dependencies(nodeagentd_e2e_tests nodeagentd qm7broker buscli)
endif()
