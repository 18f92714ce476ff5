# corvala.exe's resources: the icon Explorer shows, the version and description of the file's
# properties, and the manifest that makes UTF-8 the process's code page and allows long paths.
# The icon is drawn by a script at build time.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(CORVALA_DESCRIPTION "Corvala - makes an album of WAV masters ready for release")
set(CORVALA_ICON ${PROJECT_BINARY_DIR}/generated/corvala.ico)
set(CORVALA_MANIFEST ${PROJECT_BINARY_DIR}/generated/corvala.manifest)
foreach(part MAJOR MINOR PATCH TWEAK)
  if(NOT PROJECT_VERSION_${part})
    set(PROJECT_VERSION_${part} 0)
  endif()
endforeach()
set(CORVALA_VERSION_COMMAS
  "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${PROJECT_VERSION_TWEAK}")
set(CORVALA_VERSION_QUAD
  "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${PROJECT_VERSION_TWEAK}")

add_custom_command(OUTPUT ${CORVALA_ICON}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/packaging/windows/make_icon.py ${CORVALA_ICON}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/make_icon.py
  COMMENT "Drawing corvala.ico")
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/corvala.manifest ${CORVALA_MANIFEST} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/corvala.rc.in
  ${PROJECT_BINARY_DIR}/generated/corvala.rc @ONLY)
set_source_files_properties(${PROJECT_BINARY_DIR}/generated/corvala.rc PROPERTIES
  OBJECT_DEPENDS "${CORVALA_ICON};${CORVALA_MANIFEST}")
target_sources(corvala PRIVATE ${PROJECT_BINARY_DIR}/generated/corvala.rc)
