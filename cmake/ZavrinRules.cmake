# The routing rule files of the installation copy: data/<bundle>/assets/routing next to the
# executable holds geosite-cn.srs, geoip-cn.srs and rules-manifest.json (the APNIC notice beside
# them comes from app/assets with the other assets).
#
# With ZAVRIN_RULES_DIR set, the three files are copied from that folder. Without it the build
# writes small placeholder rule files (the "SRS" magic, at least 16 bytes) and a manifest that
# matches them, so that every build has a well-formed copy; a release must supply the real files.
#
# This file is also the generator: `cmake -DOUT_DIR=<folder> -P ZavrinRules.cmake`.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT OUT_DIR)
    message(FATAL_ERROR "ZavrinRules.cmake: OUT_DIR is not set")
  endif()
  file(MAKE_DIRECTORY ${OUT_DIR})
  set(entries "")
  foreach(name geosite-cn.srs geoip-cn.srs)
    # ASCII only, so file(WRITE) writes the bytes exactly as they stand.
    set(content "SRS placeholder ${name}: replace with the real rule set before a release\n")
    file(WRITE ${OUT_DIR}/${name}.tmp "${content}")
    file(SHA256 ${OUT_DIR}/${name}.tmp digest)
    file(SIZE ${OUT_DIR}/${name}.tmp size)
    file(RENAME ${OUT_DIR}/${name}.tmp ${OUT_DIR}/${name})
    if(entries)
      string(APPEND entries ",")
    endif()
    string(APPEND entries
      "\"${name}\":{\"url\":\"${name}\",\"sha256\":\"${digest}\",\"size\":${size}}")
  endforeach()
  file(WRITE ${OUT_DIR}/rules-manifest.json
    "{\"schema\":1,\"version\":1,\"files\":{${entries}}}\n")
  return()
endif()

set(ZAVRIN_RULES_DIR "" CACHE PATH
    "Folder with geosite-cn.srs, geoip-cn.srs and rules-manifest.json for the installation copy; placeholders are generated when empty")

set(ZAVRIN_RULES_OUT ${ZAVRIN_BIN_DIR}/data/${ZAVRIN_ASSET_BUNDLE}/assets/routing)
set(ZAVRIN_RULES_NAMES geosite-cn.srs geoip-cn.srs rules-manifest.json)
set(ZAVRIN_RULES_OUTPUTS)
foreach(name ${ZAVRIN_RULES_NAMES})
  list(APPEND ZAVRIN_RULES_OUTPUTS ${ZAVRIN_RULES_OUT}/${name})
endforeach()

if(ZAVRIN_RULES_DIR)
  foreach(name ${ZAVRIN_RULES_NAMES})
    if(NOT EXISTS ${ZAVRIN_RULES_DIR}/${name})
      message(FATAL_ERROR "ZAVRIN_RULES_DIR has no ${name}")
    endif()
    add_custom_command(OUTPUT ${ZAVRIN_RULES_OUT}/${name}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZAVRIN_RULES_DIR}/${name}
              ${ZAVRIN_RULES_OUT}/${name}
      DEPENDS ${ZAVRIN_RULES_DIR}/${name} VERBATIM)
  endforeach()
else()
  add_custom_command(OUTPUT ${ZAVRIN_RULES_OUTPUTS}
    COMMAND ${CMAKE_COMMAND} -DOUT_DIR=${ZAVRIN_RULES_OUT} -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Writing placeholder routing rule files" VERBATIM)
endif()
add_custom_target(zavrin_rules ALL DEPENDS ${ZAVRIN_RULES_OUTPUTS})
