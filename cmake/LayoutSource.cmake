# Writes the C++ source that puts a layout (XRC) and the pictures it names into the toolkit's
# memory file system, in one folder, and loads the layout: the function FUNCTION() does both.
# The layout names its pictures by their file names. Run as a script:
#   cmake -DOUTPUT=<source> -DFUNCTION=<name> -DFOLDER=<folder> -DLAYOUT=<xrc> "-DPICTURES=<files>"
#         -P LayoutSource.cmake
# (The toolkit's own wxrc cannot embed a picture given at several densities, "a.png;a@2x.png".)
foreach(var OUTPUT FUNCTION FOLDER LAYOUT PICTURES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "LayoutSource.cmake: ${var} is not set")
  endif()
endforeach()

# 24 bytes a line (CMake's expressions have no counted repeats).
string(REPEAT "0x..," 24 line)
set(arrays "")
set(adds "")
set(index 0)
foreach(file IN LISTS LAYOUT PICTURES)
  get_filename_component(name ${file} NAME)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${name}\nconst unsigned char kFile${index}[${size}] = {\n    ${bytes}\n};\n\n")
  string(APPEND adds "    wxMemoryFSHandler::AddFile(\"${FOLDER}/${name}\", kFile${index}, sizeof kFile${index});\n")
  math(EXPR index "${index} + 1")
endforeach()
get_filename_component(layout_name ${LAYOUT} NAME)

file(WRITE ${OUTPUT}.new "// Written by cmake/LayoutSource.cmake from ${layout_name}; do not edit.
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/xrc/xmlres.h>

namespace {

${arrays}} // namespace

void ${FUNCTION}()
{
    if (!wxFileSystem::HasHandlerForPath(\"memory:${FOLDER}/${layout_name}\"))
        wxFileSystem::AddHandler(new wxMemoryFSHandler);
${adds}    wxXmlResource::Get()->Load(\"memory:${FOLDER}/${layout_name}\");
}
")
# An unchanged source keeps its object file.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
