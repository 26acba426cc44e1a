# embed_files(<target> <symbol> <base-dir> <file>...)
# Compiles the files into <target> as a table of EmbeddedFile (name relative
# to <base-dir>, bytes) returned by the function <symbol>(); see
# src/core/embedded.h.
function(embed_files target symbol base)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp")
  string(REPLACE ";" "|" files "${ARGN}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DOUT=${out}
            -DBASE=${base} "-DFILES=${files}"
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedFilesScript.cmake"
    DEPENDS ${ARGN} "${PROJECT_SOURCE_DIR}/cmake/EmbedFilesScript.cmake"
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
