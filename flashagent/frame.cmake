# The agent frame of libflashecu: the diagnostic timer (a static library of its own, which the fleet
# diagnostics agent links too), the ECU configuration, the NM port, the frame and routines, and the
# host program flashagent.
add_component_library(diag_timer STATIC
  SOURCES src/common/diag_timer.cpp
  PUBLIC_LIBS flashecu_transport Threads::Threads)

pkg_check_modules(FLASHECU_XML2 REQUIRED IMPORTED_TARGET libxml-2.0)

# The frame's objects, linked into libflashecu and, with a stand-in for the update-agent calls, into
# its tests and fuzz targets.
add_component_library(flashecu_frame OBJECT
  SOURCES
    src/parser/ecu_config.cpp
    src/nm/nm_port.cpp
    src/agent.cpp
    src/version_read.cpp
    src/interface_monitor.cpp
    src/sequence.cpp
    src/install.cpp
  PUBLIC_LIBS diag_timer flashecu_transport flashecu_parsers safezip agentcore_headers PkgConfig::FLASHECU_XML2
              Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(flashecu_frame PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)

add_component_library(libflashecu SHARED
  SOURCES $<TARGET_OBJECTS:flashecu_frame>
  OUTPUT_NAME flashecu
  PUBLIC_LIBS diag_timer flashecu_transport flashecu_parsers safezip agentcore_headers PkgConfig::FLASHECU_XML2
              Threads::Threads ${CMAKE_DL_LIBS})

add_component_program(flashagent SOURCES src/main.cpp LIBS libflashecu agentcore build_version)
