# The list of releases (dist/linux/releases.txt) as the Debian changelog and the AppStream
# metadata show it, so that a release is described once.
#
# orbit_releases(LIST <file> VERSION <version> PACKAGE <name> MAINTAINER <who>
#                CHANGELOG <file to write> APPSTREAM <variable> DATE <variable>)
# writes the changelog, sets <APPSTREAM> to the <release> elements, newest first, and <DATE> to
# the newest release's date. Stops the configuration, naming the line, when the list is not
# well formed or its newest release is not VERSION.
#
# The text is read line by line without CMake lists, whose separators (";", brackets,
# backslashes) may well be in a release note.
function(orbit_releases)
  cmake_parse_arguments(ARG "" "LIST;VERSION;PACKAGE;MAINTAINER;CHANGELOG;APPSTREAM;DATE" "" ${ARGN})
  file(READ "${ARG_LIST}" rest)
  set(changelog "")
  set(appstream "")
  set(newest_version "")
  set(newest_date "")
  set(release "") # the open release's version
  set(note "")    # the open note, its lines joined
  set(number 0)
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" end)
    if(end EQUAL -1)
      set(line "${rest}")
      set(rest "")
    else()
      string(SUBSTRING "${rest}" 0 ${end} line)
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${rest}" ${end} -1 rest)
    endif()
    math(EXPR number "${number} + 1")
    set(where "${ARG_LIST}:${number}")

    if(line MATCHES "^#" OR line MATCHES "^[ \t]*$")
      continue()
    endif()
    if(line MATCHES "^([0-9][0-9A-Za-z.+~-]*) ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
      set(version "${CMAKE_MATCH_1}")
      set(date "${CMAKE_MATCH_2}")
      _orbit_release_end()
      execute_process(COMMAND env LC_ALL=C date -u -R -d "${date} 12:00"
        OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
      if(failed)
        message(FATAL_ERROR "${where}: ${date} is not a date")
      endif()
      if(newest_version STREQUAL "")
        set(newest_version "${version}")
        set(newest_date "${date}")
      endif()
      set(release "${version}")
      set(release_stamp "${stamp}")
      string(APPEND changelog "${ARG_PACKAGE} (${version}) unstable; urgency=medium\n\n")
      string(APPEND appstream
        "    <release version=\"${version}\" date=\"${date}\">\n      <description>\n        <ul>\n")
    elseif(line MATCHES "^- (.+)$" AND NOT release STREQUAL "")
      _orbit_release_note_end()
      set(note "${CMAKE_MATCH_1}")
      set(changelog_line "  * ${CMAKE_MATCH_1}")
      _orbit_release_changelog_line()
    elseif(line MATCHES "^  ([^ ].*)$" AND NOT note STREQUAL "")
      string(APPEND note " ${CMAKE_MATCH_1}")
      set(changelog_line "    ${CMAKE_MATCH_1}")
      _orbit_release_changelog_line()
    else()
      message(FATAL_ERROR "${where}: expected a release (\"<version> <YYYY-MM-DD>\"), a note "
        "(\"- <text>\") or a note's next line (two spaces, then text), not: ${line}")
    endif()
  endwhile()
  _orbit_release_end()

  if(NOT newest_version STREQUAL ARG_VERSION)
    message(FATAL_ERROR "${ARG_LIST}: the newest release is \"${newest_version}\", but the "
      "project's version is ${ARG_VERSION}: describe the release at the top of the list")
  endif()
  file(WRITE "${ARG_CHANGELOG}" "${changelog}")
  set(${ARG_APPSTREAM} "${appstream}" PARENT_SCOPE)
  set(${ARG_DATE} "${newest_date}" PARENT_SCOPE)
endfunction()

# The helpers below work on orbit_releases' variables, in its scope, and take no arguments: a
# macro's arguments would be read again, backslashes and all.
macro(_orbit_release_changelog_line)
  string(LENGTH "${changelog_line}" length)
  if(length GREATER 80)
    message(FATAL_ERROR "${where}: the changelog's line would be ${length} characters long (80 at most)")
  endif()
  string(APPEND changelog "${changelog_line}\n")
endmacro()

macro(_orbit_release_note_end)
  if(NOT note STREQUAL "")
    string(REPLACE "&" "&amp;" note "${note}")
    string(REPLACE "<" "&lt;" note "${note}")
    string(REPLACE ">" "&gt;" note "${note}")
    string(APPEND appstream "          <li>${note}</li>\n")
    set(note "")
  endif()
endmacro()

macro(_orbit_release_end)
  if(NOT release STREQUAL "")
    if(NOT changelog MATCHES "\n  \\* [^\n]*\n(    [^\n]*\n)*$")
      message(FATAL_ERROR "${where}: release ${release} has no notes")
    endif()
    _orbit_release_note_end()
    string(APPEND changelog "\n -- ${ARG_MAINTAINER}  ${release_stamp}\n\n")
    string(APPEND appstream "        </ul>\n      </description>\n    </release>\n")
    set(release "")
  endif()
endmacro()
