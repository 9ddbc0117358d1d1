# The server and the client map no library of the documents, of the report's
# drawing, of PostgreSQL or of the journal: those belong to the converter
# program (vesko-conversion) or are opened at their first use. Run with
# -DREADELF=<readelf> -DPROGRAMME=<path> -DINTERDITES=<names after "lib",
# ','-separated>; fails naming the library.
string(REPLACE "," ";" interdites "${INTERDITES}")
set(PROGRAMMES ${PROGRAMME})
set(fautes "")
foreach(programme IN LISTS PROGRAMMES)
  execute_process(COMMAND ${READELF} -d ${programme} OUTPUT_VARIABLE dynamique
    RESULT_VARIABLE statut)
  if(NOT statut EQUAL 0)
    message(FATAL_ERROR "readelf -d ${programme} failed")
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" liees "${dynamique}")
  foreach(lib IN LISTS liees)
    foreach(nom IN LISTS interdites)
      if(lib MATCHES "\\[lib${nom}[-.0-9]*\\.so")
        list(APPEND fautes "${programme}: ${lib}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(fautes)
  message(FATAL_ERROR "linked where it is not used: ${fautes}")
endif()
