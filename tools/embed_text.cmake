# Turns a text resource into a C++ source defining quorin_agent::resources::<NAME> as a string_view.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT}
"#include <string_view>\n"
"namespace quorin_agent::resources {\n"
"namespace {\nconstexpr char kData[] = {${bytes} '\\0'};\n}\n"
"extern const std::string_view ${NAME};\n"
"const std::string_view ${NAME}{kData, ${byte_count}};\n"
"}  // namespace quorin_agent::resources\n")
