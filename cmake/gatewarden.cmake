# Shared helpers for the project's targets.

set(GW_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

# The sanitizer build makes every library of the program a shared object. Linked
# in, each of its sixty-odd test programs carried a copy of every instrumented
# object and its debug information: about 180 MB a program, 12 GB a build.
# Everything is compiled position-independent alike, so that one precompiled
# header serves the libraries and the test programs.
if(GW_SANITIZE)
  add_compile_options(-fPIC)
else()
  # Each function in a section of its own, so that the program's link can put
  # the code that its usual runs use first, together (see
  # gw_program_link_options).
  add_compile_options(-ffunction-sections)
endif()

# One precompiled header for every target: nlohmann::json is heavy, and one
# shared header keeps both build time and disk use down.
add_library(gw_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_link_libraries(gw_pch PUBLIC nlohmann_json::nlohmann_json)
target_precompile_headers(gw_pch PRIVATE
  <nlohmann/json.hpp> <string> <vector> <map> <memory> <optional> <functional>)

# The C++ libraries are linked in from their archives where the system has
# them: loaded shared, each costs every run its relocated pages and the code
# pages around what it touches (about a megabyte of resident memory for
# yaml-cpp, pugixml and libstdc++ together). The sanitizer build keeps them
# shared.
add_library(gw_yaml_cpp INTERFACE)
add_library(gw_pugixml INTERFACE)
find_library(GW_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a)
if(GW_YAML_CPP_ARCHIVE AND NOT GW_SANITIZE)
  target_link_libraries(gw_yaml_cpp INTERFACE ${GW_YAML_CPP_ARCHIVE})
  target_include_directories(gw_yaml_cpp SYSTEM INTERFACE
    $<TARGET_PROPERTY:yaml-cpp,INTERFACE_INCLUDE_DIRECTORIES>)
else()
  target_link_libraries(gw_yaml_cpp INTERFACE yaml-cpp)
endif()
if(TARGET pugixml::static AND NOT GW_SANITIZE)
  target_link_libraries(gw_pugixml INTERFACE pugixml::static)
else()
  target_link_libraries(gw_pugixml INTERFACE pugixml::pugixml)
endif()

# The program's own link: libstdc++ and libgcc linked in (see above), sections
# nothing uses dropped, relative relocations packed where the linker can.
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" GW_LINKER_PACKS_RELOCS)

# The program's linker script: the toolchain's own, with the functions that the
# usual runs use placed first in .text (cmake/text-order.ld, made by
# scripts/gen-text-order): the kernel maps the program's pages in blocks around
# each one touched, and with that code spread over the whole text nearly all of
# it was resident (about 0.9 MB more). It stays one .text section, which
# profilers take the program's functions from.
set(GW_PROGRAM_LINKER_SCRIPT "")
if(NOT GW_SANITIZE)
  set(_order ${PROJECT_SOURCE_DIR}/cmake/text-order.ld)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_order})
  set(_probe ${CMAKE_BINARY_DIR}/gw-linker-probe)
  file(WRITE ${_probe}.cpp "int main() {}\n")
  set(_probe_flags -Wl,--verbose)
  if(GW_LINKER_PACKS_RELOCS)
    list(APPEND _probe_flags -Wl,-z,pack-relative-relocs)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${_probe_flags} ${_probe}.cpp -o ${_probe}
                  OUTPUT_VARIABLE _verbose ERROR_QUIET RESULT_VARIABLE _status)
  file(READ ${_order} _text_order)
  set(_text_start "\n[ ]*\\.text[ ]*:\n[ ]*{\n")
  if(_status EQUAL 0 AND _verbose MATCHES "\n=+\n(.*)\n=+\n")
    set(_script "${CMAKE_MATCH_1}")
    if(_script MATCHES "${_text_start}")
      string(REGEX REPLACE "(${_text_start})" "\\1${_text_order}" _script "${_script}")
      set(GW_PROGRAM_LINKER_SCRIPT ${CMAKE_BINARY_DIR}/gatewarden.ld)
      file(WRITE ${GW_PROGRAM_LINKER_SCRIPT} "${_script}\n")
    endif()
  endif()
  if(NOT GW_PROGRAM_LINKER_SCRIPT)
    message(STATUS "The linker shows no script of its own: the program's text keeps its order")
  endif()
endif()

function(gw_program_link_options target)
  if(GW_SANITIZE)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--gc-sections)
  if(GW_LINKER_PACKS_RELOCS)
    target_link_options(${target} PRIVATE LINKER:-z,pack-relative-relocs)
  endif()
  if(GW_PROGRAM_LINKER_SCRIPT)
    target_link_options(${target} PRIVATE LINKER:-T,${GW_PROGRAM_LINKER_SCRIPT})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${GW_PROGRAM_LINKER_SCRIPT})
  endif()
endfunction()

function(gw_common_target target)
  target_include_directories(${target} PUBLIC ${GW_SRC_ROOT})
  target_precompile_headers(${target} REUSE_FROM gw_pch)
endfunction()

# A library of one source folder. Folders whose modules register themselves in
# process-wide registries (workflows, mementos, log handler classes) are OBJECT
# libraries, so that every object file reaches the program and the tests.
function(gw_folder_library target kind)
  if(GW_SANITIZE)
    set(kind SHARED)
  endif()
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    set(_sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} ${kind} ${_sources})
  gw_common_target(${target})
endfunction()

# The kind of the libraries whose modules register themselves (see above).
if(GW_SANITIZE)
  set(GW_REGISTERING_LIBRARY_KIND SHARED)
else()
  set(GW_REGISTERING_LIBRARY_KIND OBJECT)
endif()

# Every library of the program, in link order; consumers link all of them
# directly so that OBJECT libraries contribute their objects.
set(GW_ALL_LIBS gw_entry gw_commands gw_rtbl_az gw_lib gw_core gw_aws gw_base
    CACHE INTERNAL "")

# Shared objects only register their modules when they are loaded: keep the
# linker from dropping one that no symbol of the program refers to.
if(GW_SANITIZE)
  add_link_options(LINKER:--no-as-needed)
endif()
