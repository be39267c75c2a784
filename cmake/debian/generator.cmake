# SPDX-License-Identifier: MIT
# CPack's project configuration file (CPACK_PROJECT_CONFIG_FILE), read once for each generator
# with CPACK_GENERATOR the one at work: the Debian packages get their own files and fields from
# the two scripts beside this one, which no other archive and no install runs.
if(CPACK_GENERATOR STREQUAL "DEB")
  # The split into -dbgsym packages needs the files with their debug information; it strips
  # them itself afterwards.
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_PRE_BUILD_SCRIPTS ${CPACK_IDEA_DEBIAN_DIR}/stage.cmake)
  set(CPACK_POST_BUILD_SCRIPTS ${CPACK_IDEA_DEBIAN_DIR}/multiarch.cmake)
endif()
