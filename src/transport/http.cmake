# The HTTP client layer and the two camera protocols on top of it (ONVIF SOAP, Panasonic AW).
# Beast is confined to http_client.cpp.
if(NOT TARGET pugixml::pugixml)
  find_package(pugixml REQUIRED CONFIG)
endif()

add_library(kelmar_http STATIC http.cpp http_client.cpp)
target_link_libraries(kelmar_http PUBLIC kelmar_core Boost::url)

add_library(kelmar_onvif STATIC onvif.cpp onvif_connect.cpp)
target_link_libraries(kelmar_onvif PUBLIC kelmar_http pugixml::pugixml)

add_library(kelmar_aw STATIC aw.cpp)
target_link_libraries(kelmar_aw PUBLIC kelmar_http)
