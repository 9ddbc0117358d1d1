# What a module takes from the program that loads it: run with -DNM=<nm>
# -DMODULE=<the module> -DSCRIPT=<linker script to write> -DLISTE=<dynamic
# list to write>. The symbols are those of namespace vesko (functions, and
# the vtables and type information of its classes): the module's undefined
# ones go into EXTERN(), so that the program links the objects that define
# them, and into the dynamic list with the module's unique and weak data
# (function-local statics of inline functions, their guards), so that the
# program exports them and the module binds to the program's copy.
execute_process(COMMAND ${NM} -D ${MODULE} OUTPUT_VARIABLE table RESULT_VARIABLE statut)
if(NOT statut EQUAL 0)
  message(FATAL_ERROR "nm -D ${MODULE} failed")
endif()
string(REPLACE "\n" ";" lignes "${table}")
set(externes "")
set(exportes "")
foreach(ligne IN LISTS lignes)
  if(NOT ligne MATCHES "([A-Za-z]) ([^ ]+)$")
    continue()
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(nom "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "@.*" "" nom "${nom}")
  # _ZN5vesko..., _ZTVN5vesko... (vtable), _ZTIN5vesko..., _ZTSN5vesko...,
  # _ZGVZN5vesko... (guard of a local static), _ZZN5vesko... (the static).
  if(NOT nom MATCHES "^_Z(T[VIS]|GV|GVZ|Z)?N5vesko")
    continue()
  endif()
  if(type STREQUAL "U")
    list(APPEND externes "${nom}")
    list(APPEND exportes "${nom}")
  elseif(type MATCHES "^[uV]$")
    list(APPEND exportes "${nom}")
  endif()
endforeach()
list(REMOVE_DUPLICATES externes)
list(REMOVE_DUPLICATES exportes)
list(SORT externes)
list(SORT exportes)
list(JOIN externes "\n  " texte_externes)
set(texte_script "/* Generated: what the SIP module takes from the program. */\nEXTERN(\n  ${texte_externes}\n)\n")
list(JOIN exportes ";\n  " texte_exportes)
set(texte_liste "{\n  ${texte_exportes};\n};\n")
# Written only when changed, so that the programs relink only then.
foreach(paire IN ITEMS "SCRIPT|texte_script" "LISTE|texte_liste")
  string(REPLACE "|" ";" paire "${paire}")
  list(GET paire 0 var)
  list(GET paire 1 contenu)
  set(ancien "")
  if(EXISTS "${${var}}")
    file(READ "${${var}}" ancien)
  endif()
  if(NOT ancien STREQUAL "${${contenu}}")
    file(WRITE "${${var}}" "${${contenu}}")
  endif()
endforeach()
