# The packet codec against string.pack/string.unpack, timed inside luahost:
#   cmake --build <dir> --target bench_worldpacket
add_custom_target(bench_worldpacket
  COMMAND luahost ${CMAKE_CURRENT_LIST_DIR}/worldpacket/codec.lua
  DEPENDS luahost
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  USES_TERMINAL
  COMMENT "WorldPacket codec against string.pack")
