# Writes the bytes of IN as a C++ array into OUT (run with cmake -P).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT} "#include \"icon/tray_icon_data.h\"\n\nnamespace divi::icon {\nnamespace {\nconst unsigned char kIco[] = {${body}};\n}  // namespace\n\nstd::string_view TrayIconBytes() { return {reinterpret_cast<const char*>(kIco), ${size}}; }\n\n}  // namespace divi::icon\n")
