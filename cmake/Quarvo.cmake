# Helpers shared by every subsystem folder.

# quarvo_library(<name> SOURCES ... DEPS ...)
# One static library per subsystem folder, named quarvo_<name>, with src/ on the include path.
function(quarvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quarvo_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quarvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quarvo_${name} PUBLIC ${ARG_DEPS})
  if(QUARVO_UNITY)
    quarvo_unity_build(quarvo_${name} ${name} ${ARG_SOURCES})
  endif()
endfunction()

# A unity build (QUARVO_UNITY) compiles each library's sources in batches, each batch one
# translation unit: the headers, the templates they instantiate and their debug information are
# then compiled once a batch instead of once a source, which is most of the compile.
# These sources hold a name in their anonymous namespace that a neighbour of the same library holds
# too (the same constant or helper written twice): they are compiled on their own.
set(QUARVO_UNITY_ON_THEIR_OWN
  app/store_commands.cpp         # record_reader, as commands.cpp
  app/tool_commands.cpp          # answer_null, as service_commands.cpp
  packages/placing.cpp           # kSearchDepth, as local.cpp; present, as catalog.cpp
  platform/posix/child_process.cpp  # close_fd, as posix/extract_files.cpp
  proxy/forward.cpp              # these four: kNoThrow, as connection.cpp
  proxy/https.cpp
  proxy/listener.cpp
  proxy/tls_stream.cpp
  store/create_env.cpp           # is_web_server, as add_service.cpp
  store/update_service.cpp       # Plan and find_by_id, as add_service.cpp
  terminal/paths.cpp             # is_file, as shells.cpp
  tools/phpmyadmin.cpp)          # report, as mailpit.cpp
set(QUARVO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources in one translation unit of a unity build")

function(quarvo_unity_build target folder)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARVO_UNITY_BATCH_SIZE})
  foreach(source IN LISTS ARGN)
    if("${folder}/${source}" IN_LIST QUARVO_UNITY_ON_THEIR_OWN)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  # g++ warns of a type from an anonymous namespace used in a type of an included file, for a
  # header shared between translation units would then break the one-definition rule. In a unity
  # batch every source is an included file and its coroutine frames hold such types: no header
  # is shared that way. A batch also inlines more: as in the sanitizer builds, g++ 12 then inlines
  # Asio's coroutine frame allocation (aligned_alloc) and its class operator delete (which frees it
  # with free) without seeing that they pair, a false -Wmismatched-new-delete.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete)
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
