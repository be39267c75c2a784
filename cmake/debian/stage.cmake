# SPDX-License-Identifier: MIT
# Run by cpack for the Debian packages, after it has installed each package's components into a
# staging folder of its own (CPACK_TEMPORARY_DIRECTORY/COMPONENT) and before it packs them: adds
# and moves what Debian's policy asks of a package and a plain install has no use for.
set(prefix ${CPACK_PACKAGING_INSTALL_PREFIX})
set(package_dir ${CPACK_IDEA_PACKAGE_DIR})
set(read_only OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The changelog as Debian keeps it, compressed without a name or date, so that a rebuild gives
# the same bytes.
execute_process(COMMAND gzip -9nc ${package_dir}/changelog OUTPUT_FILE ${package_dir}/changelog.gz
  COMMAND_ERROR_IS_FATAL ANY)

set(packages ${CPACK_IDEA_DEBIAN_PACKAGES})
while(packages)
  list(POP_FRONT packages component package)
  set(root ${CPACK_TEMPORARY_DIRECTORY}/${component}${prefix})
  if(NOT IS_DIRECTORY ${root})
    continue()
  endif()
  set(doc ${root}/share/doc/${package})
  # Every package its own folder with its copyright file and changelog.
  file(COPY ${CPACK_IDEA_DEBIAN_DIR}/copyright ${package_dir}/changelog.gz DESTINATION ${doc}
    FILE_PERMISSIONS ${read_only})

  # The files of one package in its own folder: the example host in the -dev package's. The
  # install puts it in the one documentation folder, where a plain install wants it.
  set(shared_doc ${root}/${CPACK_IDEA_DOCDIR})
  if(NOT shared_doc STREQUAL doc AND IS_DIRECTORY ${shared_doc})
    file(GLOB entries RELATIVE ${shared_doc} ${shared_doc}/*)
    foreach(entry IN LISTS entries)
      file(RENAME ${shared_doc}/${entry} ${doc}/${entry})
    endforeach()
    file(REMOVE_RECURSE ${shared_doc})
  endif()

  if(component STREQUAL "module")
    # The licence is in the copyright file, where Debian's tools read it.
    file(REMOVE ${doc}/LICENSE)
    file(COPY ${package_dir}/idea-wxd.lintian-overrides DESTINATION ${root}/share/lintian/overrides
      FILE_PERMISSIONS ${read_only})
    file(RENAME ${root}/share/lintian/overrides/idea-wxd.lintian-overrides
      ${root}/share/lintian/overrides/${package})
  endif()

  if(component STREQUAL "tool")
    # The man page names the files where this package puts them.
    set(man ${root}/share/man/man1/wxdhost.1)
    set(PROJECT_VERSION ${CPACK_IDEA_VERSION})
    set(WXDHOST_MAN_MODULEDIR ${prefix}/${CPACK_IDEA_MODULEDIR})
    set(WXDHOST_MAN_DOCDIR ${prefix}/share/doc/idea-wxd)
    foreach(path IN ITEMS WXDHOST_MAN_MODULEDIR WXDHOST_MAN_DOCDIR)
      string(REPLACE "-" "\\-" ${path} "${${path}}")
    endforeach()
    configure_file(${CPACK_IDEA_MAN_PAGE} ${package_dir}/wxdhost.1 @ONLY)
    execute_process(COMMAND gzip -9nc ${package_dir}/wxdhost.1 OUTPUT_FILE ${man}.gz
      COMMAND_ERROR_IS_FATAL ANY)
  endif()

  # What Debian's own stripping removes beside the symbols: the compiler's name and version.
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/*)
  foreach(file IN LISTS files)
    file(READ ${file} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46" AND NOT IS_SYMLINK ${file})
      execute_process(COMMAND ${CPACK_IDEA_OBJCOPY} --remove-section=.comment
        --remove-section=.note ${file} COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
endwhile()
