# What `cmake --install` puts where on Linux, and the Debian package that `cpack` makes of it in
# dist/ (scripts/package-test builds, checks, installs and removes it).
include(GNUInstallDirs)

set(CORVALA_MAINTAINER_EMAIL "corvala@example.org" CACHE STRING
  "Address of the maintainer in the Debian package's control file, copyright and changelog")

install(TARGETS corvala RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian keeps manual pages and changelogs compressed, and without a time stamp in the gzip header
# (-n), so that two builds of one version give the same bytes.
set(CORVALA_DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/doc)
configure_file(doc/corvala.1 ${CORVALA_DOC_BUILD_DIR}/corvala.1 @ONLY)
configure_file(packaging/debian/changelog ${CORVALA_DOC_BUILD_DIR}/changelog @ONLY)
configure_file(packaging/debian/copyright ${CORVALA_DOC_BUILD_DIR}/copyright @ONLY)
set(CORVALA_COMPRESSED_DOCS "")
foreach(name corvala.1 changelog)
  set(compressed ${CORVALA_DOC_BUILD_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND gzip -9nkf ${CORVALA_DOC_BUILD_DIR}/${name}
    DEPENDS ${CORVALA_DOC_BUILD_DIR}/${name}
    COMMENT "Compressing ${name}")
  list(APPEND CORVALA_COMPRESSED_DOCS ${compressed})
endforeach()
add_custom_target(corvala_docs ALL DEPENDS ${CORVALA_COMPRESSED_DOCS})

# The changelog's version is the package's: a version raised in project() without a changelog entry
# would ship a package whose changelog contradicts it.
file(STRINGS packaging/debian/changelog CORVALA_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT CORVALA_CHANGELOG_TOP MATCHES "^corvala \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/debian/changelog does not begin with version ${PROJECT_VERSION}: "
                  "add an entry for it")
endif()

install(FILES ${CORVALA_DOC_BUILD_DIR}/corvala.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md doc/corvala.yaml ${CORVALA_DOC_BUILD_DIR}/copyright
              ${CORVALA_DOC_BUILD_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvala)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Corvala developers")
set(CPACK_PACKAGE_CONTACT "The Corvala developers <${CORVALA_MAINTAINER_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "makes the WAV masters of an album ready for release")
# Broken into lines by hand: lintian wants the control file's lines under 80 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Corvala trims the silence at the head and tail of every track, brings\n"
  "every track to one common loudness (EBU R128, measured with FFmpeg)\n"
  "under a true-peak ceiling, writes Apple Lossless (ALAC) files with their\n"
  "tags and cover art, and on request 44.1 kHz 16-bit CD copies with a cue\n"
  "sheet.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# FFmpeg is run as a program, so dpkg-shlibdeps cannot find it; the libraries it finds itself.
set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)
include(CPack)
