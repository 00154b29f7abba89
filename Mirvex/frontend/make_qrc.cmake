# Writes the resource list of the built pages: every file below DIST under the prefix
# "/frontend". Run with -DDIST=<folder> -DQRC=<file>.
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(text "<RCC>\n  <qresource prefix=\"/frontend\">\n")
foreach(f IN LISTS files)
  string(APPEND text "    <file alias=\"${f}\">${DIST}/${f}</file>\n")
endforeach()
string(APPEND text "  </qresource>\n</RCC>\n")
file(WRITE ${QRC} "${text}")
