# orv_library(NAME <target> [DIRS <subfolder> ...] DEPS ...)
# Every .cpp directly in the library's folder (and in the listed subfolders)
# is compiled; a folder with no sources yet gives an interface library, so
# the targets above it link either way. Headers are included from the
# repository root ("orv-store/spool.hpp").
function(orv_library)
  cmake_parse_arguments(ARG "" "NAME" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir . ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${ARG_NAME} STATIC ${sources})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# orv_tests(<library target> [DIRS <subfolder> ...] [DEPS ...]): every
# tests/*.cpp beside the library (and beside each listed subfolder) becomes
# one GoogleTest executable whose tests ctest runs one by one.
function(orv_tests lib)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(test_sources)
  foreach(dir . ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/tests/*.cpp)
    list(APPEND test_sources ${found})
  endforeach()
  if(NOT test_sources)
    return()
  endif()
  add_executable(${lib}_tests ${test_sources})
  target_link_libraries(${lib}_tests PRIVATE ${lib} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${lib}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
