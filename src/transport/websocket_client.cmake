# The one websocket client, on top of the TCP connect. Beast is confined to its .cpp.
add_library(kelmar_websocket_client STATIC ${CMAKE_CURRENT_LIST_DIR}/websocket_client.cpp)
target_link_libraries(kelmar_websocket_client PUBLIC kelmar_core PRIVATE kelmar_tcp_connect)
