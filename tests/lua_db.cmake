# The script tests of the database binding (tests/lua/db_*.lua, made tests by lua.cmake) run against a
# private MariaDB server that the fixture "mariadb" starts before them and stops after them, also when
# they fail. They share that server and one test restarts it, so they take turns (RESOURCE_LOCK).
set(MARIADB_TEST_DIR ${CMAKE_BINARY_DIR}/mariadb-test)
set(MARIADB_TEST_SOCKET ${MARIADB_TEST_DIR}/mariadbd.sock)
string(LENGTH "${MARIADB_TEST_SOCKET}" socket_length)
if(socket_length GREATER 100)
  # A unix socket path must fit in 108 bytes.
  string(MD5 build_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${build_hash}" 0 12 build_hash)
  set(MARIADB_TEST_SOCKET /tmp/orvo-mariadb-${build_hash}/mariadbd.sock)
endif()
set(MARIADB_TEST_SERVER ${CMAKE_SOURCE_DIR}/scripts/mariadb-test-server.sh)

add_test(NAME mariadb_start COMMAND ${MARIADB_TEST_SERVER} start ${MARIADB_TEST_DIR} ${MARIADB_TEST_SOCKET})
add_test(NAME mariadb_stop COMMAND ${MARIADB_TEST_SERVER} stop ${MARIADB_TEST_DIR})
set_tests_properties(mariadb_start PROPERTIES FIXTURES_SETUP mariadb RESOURCE_LOCK mariadb TIMEOUT 120)
set_tests_properties(mariadb_stop PROPERTIES FIXTURES_CLEANUP mariadb RESOURCE_LOCK mariadb TIMEOUT 60)

file(GLOB DB_TEST_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lua/db_*.lua)
foreach(script ${DB_TEST_SCRIPTS})
  get_filename_component(name ${script} NAME_WE)
  set_tests_properties(lua_${name} PROPERTIES
    FIXTURES_REQUIRED mariadb
    RESOURCE_LOCK mariadb
    ENVIRONMENT "LUA_PATH=${CMAKE_CURRENT_SOURCE_DIR}/lua/lib/?.lua\;\;;LUAHOST_DB_SOCKET=${MARIADB_TEST_SOCKET};LUAHOST_DB_USER=orvo_test;LUAHOST_DB_NAME=orvo_test;LUAHOST_DB_PASSWORD_FILE=${MARIADB_TEST_DIR}/password;ORVO_TEST_MARIADB_RESTART=${MARIADB_TEST_SERVER} restart ${MARIADB_TEST_DIR} ${MARIADB_TEST_SOCKET}")
endforeach()
