# JSON reading and writing, query and path decoding.
add_library(skiff_text json.cpp form_decoder.cpp)
add_library(skiff::text ALIAS skiff_text)
target_include_directories(skiff_text PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(skiff_text PUBLIC errors::errors nlohmann_json::nlohmann_json)
