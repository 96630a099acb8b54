# Helpers shared by every subsystem folder.

# quarvo_library(<name> SOURCES ... DEPS ...)
# One static library per subsystem folder, named quarvo_<name>, with src/ on the include path.
function(quarvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quarvo_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quarvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quarvo_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Targets whose sources include Asio reuse one precompiled header, built once by the runtime
# library: a coroutine translation unit is slow and large to compile without it.
# A test binary already reuses the tests' own precompiled header (quarvo_test), which holds
# Asio's: it keeps that one.
function(quarvo_use_asio_pch target)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(reused)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM quarvo_runtime)
endfunction()
