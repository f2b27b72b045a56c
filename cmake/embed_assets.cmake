# Writes OUTPUT, a C++ file holding every file of ASSETS (a ;-list) as bytes in
# the kReportAssets table of src/report/report_assets.h.
# cmake -DOUTPUT=out.cpp "-DASSETS=a;b" -P embed_assets.cmake
set(body "// Generated from src/report/assets/ at build time; edit those files instead.\n#include \"report/report_assets.h\"\n\nnamespace {\n")
set(table "")
set(n 0)
foreach(asset IN LISTS ASSETS)
  get_filename_component(name "${asset}" NAME)
  file(READ "${asset}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the array into lines of 16 bytes.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char asset${n}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", asset${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nnamespace vesk::detail {\n\nconst ReportAsset kReportAssets[] = {\n${table}};\nconst std::size_t kReportAssetCount = ${n};\n\n}  // namespace vesk::detail\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
