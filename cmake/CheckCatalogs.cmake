# The test i18n_catalogs (cmake/OrbitCatalogs.cmake): the committed template holds exactly the
# texts of the sources as they are, every translation covers every text of the template, and
# every format keeps its arguments.
# cmake -D TEMPLATE=<made now> -D COMMITTED=<i18n/po/orbit-update.pot> -D PO_DIR=<i18n/po>
#       -D LANGUAGES=<de,fr,...> -D MSGCMP=<msgcmp> -D MSGFMT=<msgfmt> -P CheckCatalogs.cmake

set(failures 0)

# Runs the command; a failure is counted and said with the command's own words and `why`.
function(check why)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message("FAILED: ${why}\n${out}${err}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

set(renew "renew it: cmake --build <build> --target orbit_update_catalogs")
check("the committed template lacks texts the sources have; ${renew}"
  ${MSGCMP} --use-untranslated ${COMMITTED} ${TEMPLATE})
check("the committed template has texts the sources no longer have; ${renew}"
  ${MSGCMP} --use-untranslated ${TEMPLATE} ${COMMITTED})

string(REPLACE "," ";" LANGUAGES "${LANGUAGES}")
list(LENGTH LANGUAGES count)
foreach(language IN LISTS LANGUAGES)
  set(po ${PO_DIR}/${language}.po)
  check("${language}.po does not translate every text of the template (missing, empty or fuzzy)"
    ${MSGCMP} ${po} ${COMMITTED})
  check("${language}.po: a translation's format differs from its text's, or its header is broken"
    ${MSGFMT} --check --check-accelerators -o /dev/null ${po})
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} check(s) of the catalogs failed")
endif()
message("${count} translations cover the template's texts and keep their formats")
