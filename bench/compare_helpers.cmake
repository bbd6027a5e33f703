# The client and responders bench/compare runs at both ends of each path it measures. Included
# from bench/CMakeLists.txt; bench/compare builds the program by itself when a build directory
# lacks it.
add_executable(compare-client ${CMAKE_CURRENT_LIST_DIR}/compare_client.cpp)
