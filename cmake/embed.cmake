# Files a program carries inside it (the emulator's page), kept as files so
# that editors and front-end tools can work on them. embed_file(target file
# symbol) compiles the file into the target as
#     extern const char symbol[];  // the file's bytes, then a NUL
# It needs nothing beyond CMake itself: this same script, run with -P,
# writes the generated source, so the cross and package builds use it as
# they are.

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DINPUT=file -DNAME=its-name -DSYMBOL=symbol -DOUTPUT=file.cpp -P embed.cmake
  file(READ "${INPUT}" hex HEX)
  # Every byte as \xNN, so none runs into the next; 32 a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
  string(REPEAT "\\\\x[0-9a-f][0-9a-f]" 32 line)
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" bytes "${bytes}")
  file(WRITE "${OUTPUT}"
       "// Made by cmake/embed.cmake from ${NAME}: edit that file.\n"
       "extern const char ${SYMBOL}[] =\n    \"${bytes}\";\n")
  return()
endif()

set(UISVR_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(embed_file target file symbol)
  get_filename_component(input ${file} ABSOLUTE)
  set(output ${CMAKE_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DNAME=${file} -DSYMBOL=${symbol} -DOUTPUT=${output}
            -P ${UISVR_EMBED_SCRIPT}
    DEPENDS ${input} ${UISVR_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
