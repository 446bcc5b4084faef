# licencas.txt: the licences of what the program ships or uses, generated at build time from
# licence-packages.txt and the Debian copyright files. Run as a script:
#   cmake -DOUTPUT=<file> -DPACKAGES=<list> -DVERSION=<x.y.z> -DFONTS_LICENCE=<file>
#         -DICONS_LICENCE=<file> [-DDOC_ROOT=/usr/share/doc] -P licences.cmake
# A package without its copyright file stops the build: shipping without it is not allowed.
cmake_minimum_required(VERSION 3.25)

foreach(_required OUTPUT PACKAGES VERSION)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "licences.cmake: ${_required} is not set")
  endif()
endforeach()
if(NOT DEFINED DOC_ROOT)
  set(DOC_ROOT "/usr/share/doc")
endif()

string(REPEAT "=" 64 _rule)

# A vendored licence text when it is there; otherwise the licence by name.
function(_licence_block out title file fallback)
  set(_text "${title}\n")
  if(file AND EXISTS "${file}")
    file(READ "${file}" _body)
    string(APPEND _text "${_body}")
  else()
    string(APPEND _text "${fallback}\n")
  endif()
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()

set(_out "Moxel Downloader ${VERSION} — licenças de terceiros\n")
string(APPEND _out
  "Arquivo gerado na compilação a partir das licenças dos pacotes usados; não edite à mão.\n\n")
_licence_block(_fonts
  "Fontes Inter e Geist Mono (fonts/): SIL Open Font License 1.1"
  "${FONTS_LICENCE}" "Licença: SIL Open Font License, Version 1.1 (OFL-1.1).")
_licence_block(_icons
  "Ícones Lucide (lucide-static): licença ISC"
  "${ICONS_LICENCE}" "Licença: ISC License.")
string(APPEND _out "${_fonts}\n${_icons}\n")
string(APPEND _out
  "yt-dlp é baixado pelo próprio programa quando preciso; não é distribuído com ele.\n")

file(STRINGS "${PACKAGES}" _lines)
set(_missing "")
foreach(_line IN LISTS _lines)
  string(STRIP "${_line}" _line)
  if(_line STREQUAL "" OR _line MATCHES "^#")
    continue()
  endif()
  if(NOT _line MATCHES "^([^|]+)\\|([^|]+)$")
    message(FATAL_ERROR "licences.cmake: malformed line in ${PACKAGES}: ${_line}")
  endif()
  set(_library "${CMAKE_MATCH_1}")
  set(_package "${CMAKE_MATCH_2}")
  set(_copyright "${DOC_ROOT}/${_package}/copyright")
  if(NOT EXISTS "${_copyright}")
    list(APPEND _missing "${_copyright}")
    continue()
  endif()
  file(READ "${_copyright}" _body)
  string(APPEND _out "\n${_rule}\n${_library} (pacote Debian ${_package})\n${_rule}\n${_body}")
endforeach()
if(_missing)
  list(JOIN _missing "\n  " _names)
  message(FATAL_ERROR "licencas.txt: copyright files missing (install the packages):\n  ${_names}")
endif()

# Written only when different, so an unchanged list does not reassemble the program's files.
file(WRITE "${OUTPUT}.tmp" "${_out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
