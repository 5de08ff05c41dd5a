# The program installed on a Linux desktop (`cmake --install`), and its Debian package (CPack,
# scripts/package.sh): the program, its menu entry and icon, its AppStream metadata, the udev
# rule that lets the user at the seat reach the instrument, its manual page, and the copyright
# and changelog files Debian expects.
include(GNUInstallDirs)

set(ORBIT_HOMEPAGE "https://quelta.example/orbit-update" CACHE STRING
  "The program's home page; the metadata's screenshot is dialog.png there")
set(ORBIT_MAINTAINER "Quelta <packages@quelta.example>" CACHE STRING "The package's maintainer")
set(ORBIT_RELEASE_DATE 2026-12-17)
set(ORBIT_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
  "Where the udev rule goes, under the prefix (udev reads /usr/lib/udev/rules.d)")

set(dist ${PROJECT_SOURCE_DIR}/dist/linux)
set(out ${PROJECT_BINARY_DIR}/dist)
set(udev_rule ${dist}/70-orbit-update.rules)

# The maker's vendor id, as the udev rule matches it.
file(STRINGS ${udev_rule} rule_lines REGEX "ATTR\\{idVendor\\}")
string(REGEX MATCH "idVendor\\}==\"([0-9a-f]+)\"" _ "${rule_lines}")
set(ORBIT_USB_VENDOR_LOWER ${CMAKE_MATCH_1})
string(TOUPPER "${ORBIT_USB_VENDOR_LOWER}" ORBIT_USB_VENDOR)
if(NOT ORBIT_USB_VENDOR)
  message(FATAL_ERROR "${udev_rule} matches no idVendor")
endif()
string(TOUPPER "${ORBIT_PROGRAM_NAME}" ORBIT_PROGRAM_NAME_UPPER)
execute_process(COMMAND date -R -u -d "${ORBIT_RELEASE_DATE} 12:00" OUTPUT_VARIABLE ORBIT_RELEASE_DATE_RFC2822
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# The menu entry and the metadata in English, then with every language's words (i18n/po).
configure_file(${dist}/program.desktop.in ${out}/english/${ORBIT_APP_ID}.desktop @ONLY)
configure_file(${dist}/program.metainfo.xml.in ${out}/english/${ORBIT_APP_ID}.metainfo.xml @ONLY)
orbit_translated_file(${out}/english/${ORBIT_APP_ID}.desktop ${out}/${ORBIT_APP_ID}.desktop DESKTOP)
orbit_translated_file(${out}/english/${ORBIT_APP_ID}.metainfo.xml ${out}/${ORBIT_APP_ID}.metainfo.xml XML)
configure_file(${dist}/program.1.in ${out}/${ORBIT_PROGRAM_NAME}.1 @ONLY)
configure_file(${dist}/changelog.in ${out}/changelog @ONLY)
configure_file(${dist}/postinst.in ${out}/control/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(${dist}/postrm.in ${out}/control/postrm @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The icon theme's images, drawn by the tool that draws the Windows icon, and the compressed
# manual page and changelog (the names Debian expects, compressed without a time stamp).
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
add_custom_command(
  OUTPUT ${out}/${ORBIT_PROGRAM_NAME}.1.gz ${out}/changelog.gz
  COMMAND gzip -9nkf ${out}/${ORBIT_PROGRAM_NAME}.1 ${out}/changelog
  DEPENDS ${out}/${ORBIT_PROGRAM_NAME}.1 ${out}/changelog
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(orbit_install_files ALL
  DEPENDS ${theme_icons} ${out}/${ORBIT_PROGRAM_NAME}.1.gz ${out}/changelog.gz
    ${out}/${ORBIT_APP_ID}.desktop ${out}/${ORBIT_APP_ID}.metainfo.xml)

install(TARGETS orbit_update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${out}/${ORBIT_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${theme_dir}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${out}/${ORBIT_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${udev_rule} DESTINATION ${ORBIT_UDEV_RULES_DIR})
install(FILES ${out}/${ORBIT_PROGRAM_NAME}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${dist}/copyright ${out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ORBIT_PROGRAM_NAME})

# The Debian package. Installing builds only what is installed (scripts/package.sh builds it).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ORBIT_PROGRAM_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${ORBIT_VENDOR})
set(CPACK_PACKAGE_CONTACT ${ORBIT_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "new operating system for the Kelo Orbit 3 synthesizer")
set(CPACK_PACKAGE_DESCRIPTION
  "This program carries a new operating system for the Kelo Orbit 3 synthesizer
and installs it over USB: it checks the system it carries, finds the
instrument, restarts it into its update mode, writes its memory in
acknowledged blocks, restarts it again and checks that the new system runs.
.
The package includes a udev rule that lets the user at the seat reach the
instrument without root.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORBIT_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ORBIT_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The toolkit's own words (its command line's help, its error boxes) in the user's language.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS wx3.2-i18n)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${out}/control/postinst ${out}/control/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
