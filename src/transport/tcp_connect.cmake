# The one TCP connect with a deadline, shared by every client that opens a TCP link.
add_library(kelmar_tcp_connect STATIC ${CMAKE_CURRENT_LIST_DIR}/tcp_connect.cpp)
target_link_libraries(kelmar_tcp_connect PUBLIC kelmar_core)
