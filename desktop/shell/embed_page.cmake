# Turns the page's files into one C++ source of byte arrays (run at build time):
#   cmake -DOUTPUT=<file.cc> -DFILES="<path>|<path>..." -DBASE=<folder> -P embed_page.cmake
# Each file is served under its name relative to BASE.
set(body "")
set(table "")
set(index 0)
string(REPLACE "|" ";" FILES "${FILES}")
foreach(path IN LISTS FILES)
  file(RELATIVE_PATH name "${BASE}" "${path}")
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kAsset${index}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", kAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from desktop/shell/web by embed_page.cmake; do not edit.
#include \"desktop/shell/page_assets.h\"

namespace velora {
namespace {
${body}}  // namespace

const std::vector<PageAsset>& PageAssets() {
  static const std::vector<PageAsset> assets = {
${table}  };
  return assets;
}

}  // namespace velora
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
