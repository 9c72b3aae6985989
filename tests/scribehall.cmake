# The log center's tests start the built scribehall and logsend programs: they are built first, their
# paths come in as compile definitions, and every test links the shared harness, logsend's ENet sender
# and the log center's core (for in-process tests).
file(GLOB SCRIBEHALL_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/scribehall/*_test.cpp)
foreach(src ${SCRIBEHALL_TESTS})
  get_filename_component(stem ${src} NAME_WE)
  set(target scribehall_${stem})
  target_sources(${target} PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/scribehall/Harness.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/scribehall/Support.cpp
    ${CMAKE_SOURCE_DIR}/tools/logsend/Sender.cpp)
  target_compile_definitions(${target} PRIVATE
    SCRIBEHALL_BINARY="$<TARGET_FILE:scribehall>"
    LOGSEND_BINARY="$<TARGET_FILE:logsend>")
  target_link_libraries(${target} PRIVATE scribehall_core)
  add_dependencies(${target} scribehall logsend)
endforeach()

# The ClickHouse sink's tests run a private ClickHouse server.
target_sources(scribehall_ClickHouseSink_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/scribehall/ClickHouseServer.cpp)

# The process tests of the sink run one too.
target_sources(scribehall_ClickHouseProcess_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/scribehall/ClickHouseServer.cpp)
