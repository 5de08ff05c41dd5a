# The program's languages. Translators' files are i18n/po/<language>.po, one for each language
# listed in i18n/po/LINGUAS, made from the template i18n/po/orbit-update.pot, which holds every
# text the program shows, marked _("...") or N_("...") in its sources, the layout's texts, and
# the menu entry's and the AppStream metadata's.
#
# - The catalogs (msgfmt) land beside the program in its build tree, <dir>/locale/<language>/
#   LC_MESSAGES/orbit-update.mo, where it looks for them, and install to share/locale; the
#   Windows program carries them inside, as resources "orbit-update_<language>" with the
#   toolkit's own catalogs beside them ("wxstd_<language>"), which the Linux desktop has from
#   Debian.
# - The target orbit_update_catalogs writes the template afresh and merges it into every
#   translation (msgmerge): run it when a text changes, then translate what it marked.
# - The test i18n_catalogs checks that the template holds every text of the sources as they are,
#   that every translation covers every text of the template, and that every format keeps its
#   arguments.

find_program(MSGFMT msgfmt REQUIRED)
set(ORBIT_PO_DIR ${PROJECT_SOURCE_DIR}/i18n/po)
set(ORBIT_TEXT_DOMAIN ${ORBIT_PROGRAM_NAME})
file(STRINGS ${ORBIT_PO_DIR}/LINGUAS ORBIT_LANGUAGES REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORBIT_PO_DIR}/LINGUAS)

# The toolkit's catalogs, as Debian's wx3.2-i18n installs them for the Linux desktop.
string(REGEX MATCH "^[0-9]+\\.[0-9]+" orbit_wx_series "${wxWidgets_VERSION_STRING}")
if(NOT orbit_wx_series)
  set(orbit_wx_series 3.2)
endif()

# ORBIT_CATALOG_RESOURCES: what orbit_embed_resources takes for them (Windows; empty elsewhere).
set(ORBIT_CATALOGS)
set(ORBIT_CATALOG_RESOURCES)
set(orbit_translations)
foreach(language IN LISTS ORBIT_LANGUAGES)
  set(po ${ORBIT_PO_DIR}/${language}.po)
  list(APPEND orbit_translations ${po})
  set(dir ${PROJECT_BINARY_DIR}/app/locale/${language}/LC_MESSAGES)
  add_custom_command(
    OUTPUT ${dir}/${ORBIT_TEXT_DOMAIN}.mo
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${MSGFMT} --check -o ${dir}/${ORBIT_TEXT_DOMAIN}.mo ${po}
    DEPENDS ${po}
    COMMENT "Compiling the ${language} catalog")
  list(APPEND ORBIT_CATALOGS ${dir}/${ORBIT_TEXT_DOMAIN}.mo)
  if(WIN32)
    set(wxstd /usr/share/locale/${language}/LC_MESSAGES/wxstd-${orbit_wx_series}.mo)
    if(NOT EXISTS ${wxstd})
      message(FATAL_ERROR "${wxstd} is missing: install wx3.2-i18n (scripts/setup.sh)")
    endif()
    list(APPEND ORBIT_CATALOG_RESOURCES
      NAMED MOFILE ${ORBIT_TEXT_DOMAIN}_${language} ${dir}/${ORBIT_TEXT_DOMAIN}.mo
      NAMED MOFILE wxstd_${language} ${wxstd})
  else()
    install(FILES ${dir}/${ORBIT_TEXT_DOMAIN}.mo DESTINATION share/locale/${language}/LC_MESSAGES
      COMPONENT program)
  endif()
endforeach()
add_custom_target(orbit_catalogs ALL DEPENDS ${ORBIT_CATALOGS})

# For a test of the catalogs: ORBIT_LANGUAGES ("de,fr,..."), and ORBIT_CATALOG_DIR, where the
# build's catalogs lie beside the program.
function(orbit_catalog_definitions target)
  string(REPLACE ";" "," languages "${ORBIT_LANGUAGES}")
  target_compile_definitions(${target} PRIVATE "ORBIT_LANGUAGES=\"${languages}\""
    "ORBIT_CATALOG_DIR=\"${PROJECT_BINARY_DIR}/app/locale\"")
endfunction()

# orbit_translated_file(<English file> <output> DESKTOP|XML): the rule that makes the file with
# every language's translations merged in (msgfmt; a target of the caller's builds it), and its
# texts in the template.
function(orbit_translated_file english output kind)
  if(kind STREQUAL "DESKTOP")
    set(mode --desktop)
  else()
    set(mode --xml)
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${MSGFMT} ${mode} --template=${english} -d ${ORBIT_PO_DIR} -o ${output}
    DEPENDS ${english} ${ORBIT_PO_DIR}/LINGUAS ${orbit_translations}
    COMMENT "Translating ${output}")
  set_property(GLOBAL APPEND PROPERTY ORBIT_TEMPLATE_${kind} ${english})
  get_property(deferred GLOBAL PROPERTY ORBIT_TEMPLATE_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY ORBIT_TEMPLATE_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _orbit_template)
  endif()
endfunction()

# The template as the sources make it now, the check of the translations against it, and the
# target that renews the template and merges it into the translations. Locations name files
# only: a moved line changes neither.
function(_orbit_template)
  find_program(XGETTEXT xgettext REQUIRED)
  find_program(MSGMERGE msgmerge REQUIRED)
  find_program(MSGCMP msgcmp REQUIRED)
  find_program(MSGATTRIB msgattrib REQUIRED)
  # The toolkit's layout compiler gathers the layout's texts (wx-common).
  find_program(WXRC wxrc REQUIRED)
  set(sources)
  foreach(folder app engine vask holt image platform)
    file(GLOB_RECURSE found RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "(^|/)tests/")
  list(SORT sources)
  set(layout app/layout/ImageTransfer.xrc)

  set(dir ${PROJECT_BINARY_DIR}/i18n)
  set(template ${dir}/${ORBIT_TEXT_DOMAIN}.pot)
  set(xgettext ${XGETTEXT} --from-code=UTF-8 --add-comments=TRANSLATORS: --add-location=file
    --package-name=${ORBIT_TEXT_DOMAIN} --package-version=${PROJECT_VERSION}
    "--msgid-bugs-address=${ORBIT_MAINTAINER}" -o ${template})
  set(commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${WXRC} -g -o ${dir}/layout-texts.cpp ${layout}
    COMMAND ${xgettext} -D ${PROJECT_SOURCE_DIR} -D ${dir} -L C++ --keyword=_ --keyword=N_ ${sources}
      layout-texts.cpp)
  set(depends ${sources} ${layout})
  foreach(kind DESKTOP XML)
    get_property(files GLOBAL PROPERTY ORBIT_TEMPLATE_${kind})
    foreach(file IN LISTS files)
      get_filename_component(name ${file} NAME)
      get_filename_component(folder ${file} DIRECTORY)
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E chdir ${folder} ${xgettext} --join-existing ${name})
      list(APPEND depends ${file})
    endforeach()
  endforeach()
  add_custom_command(OUTPUT ${template} ${commands}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DEPENDS ${depends}
    COMMENT "Gathering the texts of the program into its template"
    VERBATIM)
  add_custom_target(orbit_template ALL DEPENDS ${template})

  set(merges)
  foreach(language IN LISTS ORBIT_LANGUAGES)
    set(po ${ORBIT_PO_DIR}/${language}.po)
    list(APPEND merges
      COMMAND ${MSGMERGE} --quiet --update --backup=none --add-location=file ${po} ${template}
      COMMAND ${MSGATTRIB} --no-obsolete -o ${po} ${po})
  endforeach()
  add_custom_target(orbit_update_catalogs
    COMMAND ${CMAKE_COMMAND} -E copy ${template} ${ORBIT_PO_DIR}/${ORBIT_TEXT_DOMAIN}.pot
    ${merges}
    DEPENDS ${template}
    COMMENT "Renewing the template and merging it into every translation")

  string(REPLACE ";" "," languages "${ORBIT_LANGUAGES}")
  add_test(NAME i18n_catalogs
    COMMAND ${CMAKE_COMMAND} -D TEMPLATE=${template} -D COMMITTED=${ORBIT_PO_DIR}/${ORBIT_TEXT_DOMAIN}.pot
      -D PO_DIR=${ORBIT_PO_DIR} -D LANGUAGES=${languages} -D MSGCMP=${MSGCMP} -D MSGFMT=${MSGFMT}
      -P ${PROJECT_SOURCE_DIR}/cmake/CheckCatalogs.cmake)
endfunction()
