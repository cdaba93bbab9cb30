# The program's texts, pictures and interface definitions, compiled into the
# shell library as two GResource bundles (included by app/shell/CMakeLists.txt,
# so paths are relative to app/shell/).
#
# "html": every html/*.txt at /net/velmora/html/<name>.txt, uncompressed.
#   glib-compile-resources --c-name html --manual-register makes
#   html_get_resource, html_register_resource and html_unregister_resource;
#   the last two are renamed in the generated source so that resources.cpp
#   can export guarded ones (GLib's registration must not run twice).
# "velmora_assets": the pictures and icon drawn by picture_maker, and every
#   builder document at /net/velmora/ui/<file name>; registered on first
#   use. The documents lie beside their windows: app/windows/ui/*.ui, and
#   dialogs/ui/*.ui for the shell's own message and text input dialogs.
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
pkg_check_modules(PICTURE_MAKER_DEPS REQUIRED IMPORTED_TARGET cairo pangocairo)

set(resources_out ${CMAKE_CURRENT_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${resources_out})

# The text bundle.
file(GLOB html_texts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/html/*.txt)
list(SORT html_texts)
set(html_entries "")
foreach(text ${html_texts})
  get_filename_component(name ${text} NAME)
  string(APPEND html_entries "    <file>${name}</file>\n")
endforeach()
file(CONFIGURE OUTPUT ${resources_out}/html.gresource.xml CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<gresources>
  <gresource prefix=\"/net/velmora/html\">
@html_entries@  </gresource>
</gresources>
" @ONLY)
add_custom_command(
  OUTPUT ${resources_out}/html_resource.c
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${CMAKE_CURRENT_SOURCE_DIR}/html
          --target=${resources_out}/html_resource.c --generate-source
          --c-name html --manual-register ${resources_out}/html.gresource.xml
  DEPENDS ${resources_out}/html.gresource.xml ${html_texts}
  COMMENT "Compiling the text bundle"
  VERBATIM)
set_source_files_properties(${resources_out}/html_resource.c PROPERTIES
  COMPILE_DEFINITIONS "html_register_resource=html_bundle_init;html_unregister_resource=html_bundle_fini")

# The pictures, drawn by a tool of the build. It is built plainly: the
# sanitizers' leak check would fail the build on the font caches it loads.
add_executable(picture_maker
  resources/pictures/picture_maker.cpp
  resources/pictures/motifs.cpp)
set_target_properties(picture_maker PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS "")
target_link_libraries(picture_maker PRIVATE PkgConfig::PICTURE_MAKER_DEPS)

file(GLOB ui_documents CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dialogs/ui/*.ui
     ${PROJECT_SOURCE_DIR}/app/windows/ui/*.ui)
list(SORT ui_documents)
add_custom_command(
  OUTPUT ${resources_out}/assets_resource.c ${resources_out}/assets.gresource.xml
  COMMAND picture_maker ${resources_out}/assets ${resources_out}/assets.gresource.xml ${ui_documents}
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${resources_out}/assets
          --target=${resources_out}/assets_resource.c --generate-source
          --c-name velmora_assets --manual-register ${resources_out}/assets.gresource.xml
  DEPENDS picture_maker ${ui_documents}
  COMMENT "Drawing the pictures and compiling the picture and interface bundle"
  VERBATIM)

target_sources(shell PRIVATE ${resources_out}/html_resource.c ${resources_out}/assets_resource.c)
