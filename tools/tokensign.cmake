# tokensign: signs login tokens as the account service does (tools/tokensign/TokenSigner.h), a small
# library for what stands in for that service: the arena's bots, libqvdec's tests, benchmark and fuzz
# target. Built only for them, never installed.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
add_library(tokensign STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/tokensign/TokenSigner.cpp)
target_include_directories(tokensign PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tokensign PUBLIC OpenSSL::Crypto)
