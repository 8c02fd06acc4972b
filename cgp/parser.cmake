# The shared parser: the scanner (flex) and the grammar (bison) are generated into the build
# tree and compiled into the cgp target. The grammar's header, with the token numbers, is
# reachable as "cgp/parser_tokens.h".
find_package(FLEX 2.6 REQUIRED)
find_package(BISON 3.0 REQUIRED)

set(CGP_PARSER_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${CGP_PARSER_GENERATED}/cgp)

BISON_TARGET(cgp_grammar ${CMAKE_CURRENT_SOURCE_DIR}/parser.y ${CGP_PARSER_GENERATED}/cgp/grammar.cpp
             DEFINES_FILE ${CGP_PARSER_GENERATED}/cgp/parser_tokens.h
             COMPILE_FLAGS "-Wall -Werror")
FLEX_TARGET(cgp_scanner ${CMAKE_CURRENT_SOURCE_DIR}/scanner.l ${CGP_PARSER_GENERATED}/cgp/scanner.cpp)
ADD_FLEX_BISON_DEPENDENCY(cgp_scanner cgp_grammar)

target_sources(cgp PRIVATE ${BISON_cgp_grammar_OUTPUTS} ${FLEX_cgp_scanner_OUTPUTS})
target_include_directories(cgp PUBLIC ${CGP_PARSER_GENERATED})

# The generated code is not ours to tidy: silence what it is known to trip.
set_source_files_properties(${FLEX_cgp_scanner_OUTPUTS} PROPERTIES
    COMPILE_OPTIONS "-Wno-sign-compare;-Wno-unused-function;-Wno-unused-parameter")
