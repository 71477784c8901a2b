# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed_text.cmake
# Writes the text of INPUT as the constant PAGE_API_SCRIPT (a raw string literal).
file(READ ${INPUT} text)
string(FIND "${text}" ")vorlisk_js\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}; do not edit.\n#include \"config/page_api.h\"\n\nnamespace vorlisk {\n\nconst std::string_view PAGE_API_SCRIPT = R\"vorlisk_js(${text})vorlisk_js\";\n\n}  // namespace vorlisk\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
