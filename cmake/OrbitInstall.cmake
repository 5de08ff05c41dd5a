# The program installed on a Linux desktop (`cmake --install`), and its Debian packages (CPack,
# scripts/package.sh). Two components, one package each:
# - program (orbit-update): the program, its menu entry and icon, its AppStream metadata, the
#   udev rule that lets the user at the seat reach the instrument, its manual page, and the
#   copyright and changelog files Debian expects;
# - demo (orbit-update-demo): the virtual instrument, to try the program without an
#   instrument, with its manual page.
include(GNUInstallDirs)
include(OrbitReleases)

set(ORBIT_HOMEPAGE "https://quelta.example/orbit-update" CACHE STRING
  "The program's home page; the metadata's screenshot is there too")
set(ORBIT_BUGTRACKER_URL "https://quelta.example/orbit-update/issues" CACHE STRING
  "Where users report problems")
set(ORBIT_HELP_URL "https://quelta.example/orbit-update/help" CACHE STRING
  "Where users find help with an update")
set(ORBIT_CONTACT_URL "https://quelta.example/contact" CACHE STRING "Where users reach the maker")
set(ORBIT_MAINTAINER "Quelta <packages@quelta.example>" CACHE STRING "The packages' maintainer")
set(ORBIT_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
  "Where the udev rule goes, under the prefix (udev reads /usr/lib/udev/rules.d)")

set(dist ${PROJECT_SOURCE_DIR}/dist/linux)
set(out ${PROJECT_BINARY_DIR}/dist)
set(udev_rule ${dist}/70-orbit-update.rules)
# The virtual instrument's command is its target's name.
set(ORBIT_INSTRUMENT_NAME orbit_virtual_instrument)
set(ORBIT_DEMO_PACKAGE ${ORBIT_PROGRAM_NAME}-demo)

# The maker's vendor id, as the udev rule matches it.
file(STRINGS ${udev_rule} rule_lines REGEX "ATTR\\{idVendor\\}")
string(REGEX MATCH "idVendor\\}==\"([0-9a-f]+)\"" _ "${rule_lines}")
set(ORBIT_USB_VENDOR_LOWER ${CMAKE_MATCH_1})
string(TOUPPER "${ORBIT_USB_VENDOR_LOWER}" ORBIT_USB_VENDOR)
if(NOT ORBIT_USB_VENDOR)
  message(FATAL_ERROR "${udev_rule} matches no idVendor")
endif()
string(TOUPPER "${ORBIT_PROGRAM_NAME}" ORBIT_PROGRAM_NAME_UPPER)
string(TOUPPER "${ORBIT_INSTRUMENT_NAME}" ORBIT_INSTRUMENT_NAME_UPPER)
# The maker's own id in reverse-DNS form, as the application's id begins.
string(REGEX REPLACE "\\.[^.]+$" "" ORBIT_DEVELOPER_ID "${ORBIT_APP_ID}")

# The changelog and the metadata's releases, from the one list of releases; the manual pages
# carry the newest release's date.
orbit_releases(LIST ${dist}/releases.txt VERSION ${PROJECT_VERSION} PACKAGE ${ORBIT_PROGRAM_NAME}
  MAINTAINER "${ORBIT_MAINTAINER}" CHANGELOG ${out}/changelog
  APPSTREAM ORBIT_APPSTREAM_RELEASES DATE ORBIT_RELEASE_DATE)

# The width and height of a PNG image, from its header.
function(orbit_png_size file width_var height_var)
  file(READ ${file} header LIMIT 24 HEX)
  if(NOT header MATCHES "^89504e470d0a1a0a0000000d49484452(........)(........)$")
    message(FATAL_ERROR "${file} is not a PNG image")
  endif()
  math(EXPR width "0x${CMAKE_MATCH_1}")
  math(EXPR height "0x${CMAKE_MATCH_2}")
  set(${width_var} ${width} PARENT_SCOPE)
  set(${height_var} ${height} PARENT_SCOPE)
endfunction()

# The screenshot software centres show, taken with the README's pictures
# (scripts/screenshots.sh) and published on the home page; its size is read from the file.
set(ORBIT_SCREENSHOT_NAME screenshot.png)
orbit_png_size(${PROJECT_SOURCE_DIR}/docs/${ORBIT_SCREENSHOT_NAME} ORBIT_SCREENSHOT_WIDTH ORBIT_SCREENSHOT_HEIGHT)
math(EXPR off_ratio "${ORBIT_SCREENSHOT_WIDTH} * 9 - ${ORBIT_SCREENSHOT_HEIGHT} * 16")
if(NOT off_ratio EQUAL 0 OR ORBIT_SCREENSHOT_WIDTH LESS 620)
  message(FATAL_ERROR "docs/${ORBIT_SCREENSHOT_NAME} is ${ORBIT_SCREENSHOT_WIDTH}x${ORBIT_SCREENSHOT_HEIGHT}: "
    "software centres want 16:9, at least 620 pixels wide (scripts/screenshots.sh makes it so)")
endif()
# The dialog's longer side, from its layout: the shorter side of a screen must hold it.
file(STRINGS ${PROJECT_SOURCE_DIR}/app/layout/ImageTransfer.xrc panel_size REGEX "<size>[0-9]+,[0-9]+</size>" LIMIT_COUNT 1)
string(REGEX MATCH "([0-9]+),([0-9]+)" _ "${panel_size}")
if(CMAKE_MATCH_1 GREATER CMAKE_MATCH_2)
  set(ORBIT_DIALOG_LENGTH ${CMAKE_MATCH_1})
else()
  set(ORBIT_DIALOG_LENGTH ${CMAKE_MATCH_2})
endif()

# What the package's scripts run to learn whether udev runs, written once for both.
file(READ ${dist}/udev-runs.sh ORBIT_UDEV_RUNS)

# What is read above is read again when it changes.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${udev_rule} ${dist}/releases.txt ${PROJECT_SOURCE_DIR}/docs/${ORBIT_SCREENSHOT_NAME}
  ${PROJECT_SOURCE_DIR}/app/layout/ImageTransfer.xrc ${dist}/udev-runs.sh)

# The menu entry and the metadata in English, then with every language's words (i18n/po).
configure_file(${dist}/program.desktop.in ${out}/english/${ORBIT_APP_ID}.desktop @ONLY)
configure_file(${dist}/program.metainfo.xml.in ${out}/english/${ORBIT_APP_ID}.metainfo.xml @ONLY)
orbit_translated_file(${out}/english/${ORBIT_APP_ID}.desktop ${out}/${ORBIT_APP_ID}.desktop DESKTOP)
orbit_translated_file(${out}/english/${ORBIT_APP_ID}.metainfo.xml ${out}/${ORBIT_APP_ID}.metainfo.xml XML)
configure_file(${dist}/program.1.in ${out}/${ORBIT_PROGRAM_NAME}.1 @ONLY)
configure_file(${dist}/virtual_instrument.1.in ${out}/${ORBIT_INSTRUMENT_NAME}.1 @ONLY)
configure_file(${dist}/postinst.in ${out}/control/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(${dist}/postrm.in ${out}/control/postrm @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The icon theme's images, drawn by the tool that draws the Windows icon, and the compressed
# manual pages and changelog (the names Debian expects, compressed without a time stamp).
set(theme_dir ${out}/icons)
set(theme_icons)
foreach(size 16 24 32 48 64 128 256)
  list(APPEND theme_icons ${theme_dir}/${size}x${size}/apps/${ORBIT_APP_ID}.png)
endforeach()
add_custom_command(
  OUTPUT ${theme_icons}
  COMMAND orbit_make_icon --theme ${theme_dir} ${ORBIT_APP_ID}
  DEPENDS orbit_make_icon
  COMMENT "Drawing the program's icon for the desktop")
set(compressed)
foreach(file ${ORBIT_PROGRAM_NAME}.1 ${ORBIT_INSTRUMENT_NAME}.1 changelog)
  add_custom_command(
    OUTPUT ${out}/${file}.gz
    COMMAND gzip -9nkf ${out}/${file}
    DEPENDS ${out}/${file}
    COMMENT "Compressing ${file}")
  list(APPEND compressed ${out}/${file}.gz)
endforeach()
# Everything the packages hold (scripts/package.sh builds this alone).
add_custom_target(orbit_install_files ALL
  DEPENDS ${theme_icons} ${compressed} ${out}/${ORBIT_APP_ID}.desktop ${out}/${ORBIT_APP_ID}.metainfo.xml)
add_dependencies(orbit_install_files orbit_update orbit_catalogs ${ORBIT_INSTRUMENT_NAME})

install(TARGETS orbit_update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${out}/${ORBIT_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT program)
install(DIRECTORY ${theme_dir}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor COMPONENT program)
install(FILES ${out}/${ORBIT_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT program)
install(FILES ${udev_rule} DESTINATION ${ORBIT_UDEV_RULES_DIR} COMPONENT program)
install(FILES ${out}/${ORBIT_PROGRAM_NAME}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES ${dist}/copyright ${out}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ORBIT_PROGRAM_NAME} COMPONENT program)

install(TARGETS ${ORBIT_INSTRUMENT_NAME} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT demo)
install(FILES ${out}/${ORBIT_INSTRUMENT_NAME}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)
install(FILES ${dist}/copyright ${out}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ORBIT_DEMO_PACKAGE} COMPONENT demo)

# The Debian packages, from one source package. Installing builds only what is installed.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program demo)
set(CPACK_PACKAGE_NAME ${ORBIT_PROGRAM_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${ORBIT_VENDOR})
set(CPACK_PACKAGE_CONTACT ${ORBIT_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${ORBIT_PROGRAM_NAME})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORBIT_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ORBIT_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${ORBIT_PROGRAM_NAME})
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "new operating system for the Kelo Orbit 3 synthesizer
This program carries a new operating system for the Kelo Orbit 3 synthesizer
and installs it over USB: it checks the system it carries, finds the
instrument, restarts it into its update mode, writes its memory in
acknowledged blocks, restarts it again and checks that the new system runs.
.
The package includes a udev rule that lets the user at the seat reach the
instrument without root. To try the program without an instrument, install
${ORBIT_DEMO_PACKAGE}.")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONTROL_EXTRA ${out}/control/postinst ${out}/control/postrm)
# The toolkit's own words (its command line's help, its error boxes) in the user's language.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS wx3.2-i18n)

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME ${ORBIT_DEMO_PACKAGE})
# The instrument answers what the program of the same version asks.
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS "${ORBIT_PROGRAM_NAME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEMO_DESCRIPTION "virtual Kelo Orbit 3 to try ${ORBIT_PROGRAM_NAME} without an instrument
This package holds ${ORBIT_INSTRUMENT_NAME}, a virtual Kelo Orbit 3
synthesizer for ${ORBIT_PROGRAM_NAME}: it plugs into a virtual USB bus that
the program looks at beside real USB, runs its own operating system or its
update mode, takes the update and shows its display in the terminal. It can
also misbehave on purpose (refuse, stay silent, lose its cable), to show
what the program says when something goes wrong.")
include(CPack)
