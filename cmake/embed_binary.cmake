# Script mode: writes the bytes of a file as a C++ array constant.
# Inputs: IN, OUT, NAME.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}\n#include <cstdint>\n#include <cstddef>\nextern const std::uint8_t ${NAME}[];\nextern const std::size_t ${NAME}_size;\nconst std::uint8_t ${NAME}[] = {${body}};\nconst std::size_t ${NAME}_size = ${size};\n")
