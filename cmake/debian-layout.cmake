# Run by CPack in the packages' staging tree, before they are packed. Debian keeps games in
# /usr/games, a service's unit in /lib/systemd/system (bookworm's place) and its options in
# /etc/default, gives each package its copyright and changelog, and wants the manual pages
# and the changelogs compressed, here without names or times in the compressed files so
# that the packages build the same again.
set(top ${CPACK_TEMPORARY_INSTALL_DIRECTORY})

function(compress)
  foreach(file IN LISTS ARGN)
    execute_process(COMMAND gzip -9n ${file} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip could not compress ${file}")
    endif()
  endforeach()
endfunction()

# The game's package: the files of no component.
set(usr ${top}/Unspecified${CPACK_PACKAGING_INSTALL_PREFIX})
if(NOT CPACK_SKARVOLT_BINDIR STREQUAL "games")
  file(GLOB programs ${usr}/${CPACK_SKARVOLT_BINDIR}/*)
  file(MAKE_DIRECTORY ${usr}/games)
  foreach(program IN LISTS programs)
    get_filename_component(name ${program} NAME)
    file(RENAME ${program} ${usr}/games/${name})
  endforeach()
  file(REMOVE_RECURSE ${usr}/${CPACK_SKARVOLT_BINDIR})
endif()
file(COPY_FILE ${CPACK_SKARVOLT_CHANGELOG} ${usr}/${CPACK_SKARVOLT_DOCDIR}/changelog)
file(GLOB pages ${usr}/${CPACK_SKARVOLT_MANDIR}/man6/*.6)
compress(${pages} ${usr}/${CPACK_SKARVOLT_DOCDIR}/changelog)

# The server's package, where the server is built: the program stays in /usr/bin.
if(EXISTS ${top}/server)
  set(root ${top}/server)
  set(usr ${root}${CPACK_PACKAGING_INSTALL_PREFIX})
  # The unit with Debian's paths in place of the one made for the build's prefix.
  file(REMOVE_RECURSE ${usr}/lib/systemd)
  file(GLOB left ${usr}/lib/*)
  if(NOT left)
    file(REMOVE_RECURSE ${usr}/lib)
  endif()
  file(MAKE_DIRECTORY ${root}/lib/systemd/system)
  file(COPY_FILE ${CPACK_SKARVOLT_SERVER_UNIT} ${root}/lib/systemd/system/skarvolt-server.service)
  file(MAKE_DIRECTORY ${root}/etc/default)
  file(RENAME ${usr}/${CPACK_SKARVOLT_SYSCONFDIR}/default/skarvolt-server
       ${root}/etc/default/skarvolt-server)
  file(REMOVE_RECURSE ${usr}/${CPACK_SKARVOLT_SYSCONFDIR})
  cmake_path(GET CPACK_SKARVOLT_DOCDIR PARENT_PATH docdir)
  set(doc ${usr}/${docdir}/skarvolt-server)
  file(MAKE_DIRECTORY ${doc})
  file(COPY_FILE ${CPACK_SKARVOLT_COPYRIGHT} ${doc}/copyright)
  file(COPY_FILE ${CPACK_SKARVOLT_CHANGELOG} ${doc}/changelog)
  file(GLOB pages ${usr}/${CPACK_SKARVOLT_MANDIR}/man1/*.1)
  compress(${pages} ${doc}/changelog)
endif()
