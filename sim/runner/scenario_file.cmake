# Scenario files (linksim run FILE.toml): read into plain structs. Needs only
# the standard library, the headers of the board model (sim::Time, the
# altimeter's ranges) and the GPS sentence order setting, so its tests build
# without the simulator.
add_library(scenario_file STATIC ${CMAKE_CURRENT_LIST_DIR}/src/scenario_file.cpp)
target_include_directories(scenario_file PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
                                                ${CMAKE_CURRENT_LIST_DIR}/../include)
target_compile_features(scenario_file PUBLIC cxx_std_17)
target_link_libraries(scenario_file PUBLIC gps_order)
