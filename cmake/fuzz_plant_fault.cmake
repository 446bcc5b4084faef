# Copies a parser's source with one planted fault, for the check that the corpus replay catches a
# broken parser. -DIN=<source> -DOUT=<copy> -DFIND=<text> -DREPLACE=<text>. When the text to break
# is gone from the source, the copy says so at run time instead of failing the whole build.
file(READ "${IN}" text)
string(FIND "${text}" "${FIND}" at)
if(at EQUAL -1)
  set(text "${text}\n#error \"the planted fault no longer applies: update FIND in src/base/CMakeLists.txt\"\n")
else()
  string(REPLACE "${FIND}" "${REPLACE}" text "${text}")
endif()
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
