# Lays out the installation folder in the build tree exactly as a release installs it:
#   bin/zavrin, bin/sing-box (the stand-in core in dev builds), bin/data/<bundle>/assets/...
set(ZAVRIN_BIN_DIR ${CMAKE_BINARY_DIR}/bin CACHE INTERNAL "")
# The app looks for the bundle under the same name (kAssetBundleDir in app/core/platform_paths).
set(ZAVRIN_ASSET_BUNDLE "app_assets" CACHE INTERNAL "")
set(ZAVRIN_ASSETS_OUT ${ZAVRIN_BIN_DIR}/data/${ZAVRIN_ASSET_BUNDLE}/assets)

file(GLOB_RECURSE ZAVRIN_ASSET_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/assets/*)
set(ZAVRIN_ASSET_OUTPUTS)
foreach(src ${ZAVRIN_ASSET_FILES})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/app/assets ${src})
  set(dst ${ZAVRIN_ASSETS_OUT}/${rel})
  add_custom_command(OUTPUT ${dst} COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${dst}
                     DEPENDS ${src} VERBATIM)
  list(APPEND ZAVRIN_ASSET_OUTPUTS ${dst})
endforeach()
add_custom_target(zavrin_assets ALL DEPENDS ${ZAVRIN_ASSET_OUTPUTS})
