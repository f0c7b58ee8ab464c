# Panasonic HC ROP: session, controls and telemetry.
add_library(kelmar_hcrop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hcrop_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hcrop_controls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hcrop_telemetry.cpp)
target_link_libraries(kelmar_hcrop PUBLIC kelmar_core PRIVATE kelmar_tcp_connect OpenSSL::Crypto)
