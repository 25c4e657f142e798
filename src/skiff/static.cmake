# Static files: the public-folder handler and file sending. The framework
# library adds SKIFF_STATIC_SOURCES to its own target; skiff_static builds the
# same sources alone so they can be tested without the rest of the framework.
set(SKIFF_STATIC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/static_file_handler.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/helpers/file_sending.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/helpers/mime_types.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/helpers/detail/http_text.cpp)

if(NOT TARGET skiff_static)
  add_library(skiff_static ${SKIFF_STATIC_SOURCES})
  add_library(skiff::static ALIAS skiff_static)
  target_include_directories(skiff_static PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(skiff_static
    PUBLIC server_core::server_core errors::errors skiff::text
    PRIVATE ZLIB::ZLIB)
endif()
