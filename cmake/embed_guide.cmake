# Writes OUT, a C++ source holding every page of the user guide (the
# text/gemini files named in PAGES, separated by "|") as byte arrays, so
# that the guide is part of the binary and needs no installed files.
#   cmake -DOUT=guide_pages.cpp -DPAGES="a.gmi|b.gmi" -P embed_guide.cmake
set(body "// Made at build time from docs/*.gmi; not to be edited.\n")
string(APPEND body "#include \"guide.h\"\n\nnamespace {\n\n")
set(rows "")
set(index 0)
string(REPLACE "|" ";" PAGES "${PAGES}")
list(SORT PAGES)
foreach(page IN LISTS PAGES)
  get_filename_component(name "${page}" NAME_WE)
  file(READ "${page}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char page${index}[] = {${bytes}'\\0'};\n")
  string(APPEND rows "    {\"${name}\", {page${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "\nconst GuidePage kPages[] = {\n${rows}    {\"\", {}},\n};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const GuidePage> GuidePages() {\n")
string(APPEND body "    return std::span<const GuidePage>(kPages, std::size(kPages) - 1);\n}\n")
# Only a changed text touches the file, so nothing is compiled again for
# nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL body)
  file(WRITE "${OUT}" "${body}")
endif()
