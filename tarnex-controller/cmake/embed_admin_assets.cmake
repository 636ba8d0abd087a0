# Writes the admin web app's files into a C++ source as string literals, so that the program
# serves them without reading anything at run time.
#   cmake -DASSET_DIR=<dir> -DOUTPUT=<file.cpp> -DFILES=index.html,app.js,... -P embed_admin_assets.cmake
# Every byte is written as a \xNN escape, so no file content can end a literal or form a
# trigraph, and the bytes come out exactly as they are on disk.

if(NOT ASSET_DIR OR NOT OUTPUT OR NOT FILES)
  message(FATAL_ERROR "embed_admin_assets: ASSET_DIR, OUTPUT and FILES are required")
endif()

string(REPLACE "," ";" FILES "${FILES}")
set(entries "")
set(literals "")
set(index 0)
foreach(name IN LISTS FILES)
  set(path "${ASSET_DIR}/${name}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "embed_admin_assets: missing admin asset ${path}")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
  # 32 bytes (128 characters of escapes) per line; "#" marks the breaks until the end.
  string(REPEAT "[\\]x.." 32 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1#" escaped "${escaped}")
  string(APPEND literals "constexpr char kFile${index}[] =\n    \"${escaped}\";\n\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

string(REPLACE "#" "\"\n    \"" literals "${literals}")

set(content "// Generated at build time from tarnex-controller/assets/admin; edit the files there.

#include \"admin_asset_data.h\"

namespace tarnex_controller {
namespace {

${literals}constexpr EmbeddedAdminFile kFiles[] = {
${entries}};

}  // namespace

std::span<const EmbeddedAdminFile> embedded_admin_files() { return kFiles; }

}  // namespace tarnex_controller
")

file(WRITE "${OUTPUT}" "${content}")
