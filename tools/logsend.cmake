# logsend: sends log lines, the flush command or a generated load to a scribehall log center over ENet.
# It talks ENet only and links nothing of the server library, so that as a load generator it spends its
# time on sending. Built beside scribehall in <build>/bin.
add_executable(logsend
  ${CMAKE_CURRENT_LIST_DIR}/logsend/Main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logsend/Sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logsend/Load.cpp)
target_include_directories(logsend PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(logsend PRIVATE PkgConfig::ENET Threads::Threads)
set_target_properties(logsend PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
install(TARGETS logsend RUNTIME DESTINATION bin)
