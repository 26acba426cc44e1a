# tandemly_sources(<out-var> <dir>)
# Every .cpp of <dir> (not recursive), with platform files picked by their
# suffix: *_windows.cpp / *_win32.cpp on Windows, *_posix.cpp / *_linux.cpp /
# *_x11.cpp elsewhere. Shared code never carries #ifdef for the platform.
function(tandemly_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(picked "")
  foreach(f IN LISTS all)
    get_filename_component(name "${f}" NAME_WE)
    if(name MATCHES "_(windows|win32)$")
      if(WIN32)
        list(APPEND picked "${f}")
      endif()
    elseif(name MATCHES "_(posix|linux|x11)$")
      if(UNIX)
        list(APPEND picked "${f}")
      endif()
    else()
      list(APPEND picked "${f}")
    endif()
  endforeach()
  set(${out} "${picked}" PARENT_SCOPE)
endfunction()

# tandemly_test(<name> <dir> <libs>...)
# One GoogleTest executable from every .cpp of <dir>, registered with CTest.
function(tandemly_test name dir)
  tandemly_sources(srcs "${dir}")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    TANDEMLY_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TANDEMLY_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TANDEMLY_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp")
endfunction()
