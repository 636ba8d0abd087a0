# Compiles the admin web app's files into tarnex_controller. The build writes them into a C++
# source as string literals; editing any of them rewrites that source and relinks the program.
set(TARNEX_ADMIN_ASSET_DIR ${CMAKE_CURRENT_SOURCE_DIR}/assets/admin)
set(TARNEX_ADMIN_ASSET_FILES index.html app.js api-client.js styles.css api.schema.json)
list(TRANSFORM TARNEX_ADMIN_ASSET_FILES PREPEND ${TARNEX_ADMIN_ASSET_DIR}/
     OUTPUT_VARIABLE tarnex_admin_asset_paths)
list(JOIN TARNEX_ADMIN_ASSET_FILES "," tarnex_admin_asset_names)
set(tarnex_admin_asset_source ${CMAKE_CURRENT_BINARY_DIR}/admin_asset_data.cpp)

add_custom_command(
  OUTPUT ${tarnex_admin_asset_source}
  COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${TARNEX_ADMIN_ASSET_DIR} -DOUTPUT=${tarnex_admin_asset_source}
          -DFILES=${tarnex_admin_asset_names} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_admin_assets.cmake
  DEPENDS ${tarnex_admin_asset_paths} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_admin_assets.cmake
  COMMENT "Embedding the admin web app"
  VERBATIM)
target_sources(tarnex_controller PRIVATE ${tarnex_admin_asset_source})
