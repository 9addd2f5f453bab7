# Script mode: turns a JavaScript file into a one-line script (comments removed,
# lines joined, one final line feed) held in a C++ string constant.
# Inputs: IN, OUT, NAME.
file(READ "${IN}" text)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
string(REGEX REPLACE "\n[ \t]*" " " text "${text}")
string(STRIP "${text}" text)
file(WRITE "${OUT}" "// Generated from ${IN}\n#include <string_view>\nnamespace fw::scripts {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"ZJS(${text}\n)ZJS\";\n}\n")
