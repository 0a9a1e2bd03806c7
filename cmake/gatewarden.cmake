# Shared helpers for the project's targets.

set(GW_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

# One precompiled header for every target: nlohmann::json is heavy, and one
# shared header keeps both build time and disk use down.
add_library(gw_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_link_libraries(gw_pch PUBLIC nlohmann_json::nlohmann_json)
target_precompile_headers(gw_pch PRIVATE
  <nlohmann/json.hpp> <string> <vector> <map> <memory> <optional> <functional>)

function(gw_common_target target)
  target_include_directories(${target} PUBLIC ${GW_SRC_ROOT})
  target_precompile_headers(${target} REUSE_FROM gw_pch)
endfunction()

# A library of one source folder. Folders whose modules register themselves in
# process-wide registries (workflows, mementos, log handler classes) are OBJECT
# libraries, so that every object file reaches the program and the tests.
function(gw_folder_library target kind)
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    set(_sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} ${kind} ${_sources})
  gw_common_target(${target})
endfunction()

# Every library of the program, in link order; consumers link all of them
# directly so that OBJECT libraries contribute their objects.
set(GW_ALL_LIBS gw_entry gw_commands gw_rtbl_az gw_lib gw_core gw_aws gw_base
    CACHE INTERNAL "")
