# The scripted server double: test support that tools/ programs link too, so it is
# defined whether or not the test suite is built, and keeps free of GoogleTest.
add_library(vexaro_serverdouble STATIC ${CMAKE_CURRENT_LIST_DIR}/ServerDouble.cpp)
target_include_directories(vexaro_serverdouble PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_options(vexaro_serverdouble PRIVATE ${VEXARO_WARNINGS})
target_link_libraries(vexaro_serverdouble PUBLIC Threads::Threads)
