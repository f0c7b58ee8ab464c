# VISCA (codec and its three carriers), camera host resolution and OSC.
add_library(kelmar_visca STATIC
  ${CMAKE_CURRENT_LIST_DIR}/visca_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/visca_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/visca_udp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/visca_tcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolve.cpp
  ${CMAKE_CURRENT_LIST_DIR}/osc.cpp)
target_include_directories(kelmar_visca PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kelmar_visca PUBLIC kelmar_core)
