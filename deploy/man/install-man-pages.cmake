# Run at install time (cmake --install, CPack): writes the manual page of each
# program with help2man from the built program's own --help and --version and
# the page's include file, so that the pages cannot drift from the options, and
# installs it gzipped as Debian wants.
#
# Given by deploy/install.cmake: QUILLMAP_MAN_PAGES (a list of
# program=binary=section), QUILLMAP_MAN_SOURCE (the include files' folder),
# QUILLMAP_MAN_WORK (a build folder), QUILLMAP_MAN_DIR (share/man) and
# QUILLMAP_MAN_DATE (the pages' date, seconds since 1970).

find_program(HELP2MAN help2man)
if(NOT HELP2MAN)
  message(FATAL_ERROR "The manual pages need help2man: scripts/bootstrap.sh help2man")
endif()

# help2man names the program as it is called: call it by its name alone.
file(MAKE_DIRECTORY ${QUILLMAP_MAN_WORK}/bin)
foreach(page IN LISTS QUILLMAP_MAN_PAGES)
  string(REPLACE "=" ";" page ${page})
  list(GET page 0 program)
  list(GET page 1 binary)
  list(GET page 2 section)
  file(CREATE_LINK ${binary} ${QUILLMAP_MAN_WORK}/bin/${program} SYMBOLIC)
  set(manual ${QUILLMAP_MAN_WORK}/${program}.${section})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PATH=${QUILLMAP_MAN_WORK}/bin:$ENV{PATH} LC_ALL=C.UTF-8
            SOURCE_DATE_EPOCH=${QUILLMAP_MAN_DATE}
            ${HELP2MAN} --no-info --no-discard-stderr --include ${QUILLMAP_MAN_SOURCE}/${program}.h2m
            --output ${manual} ${program}
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND gzip -9nf ${manual} COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL ${manual}.gz DESTINATION ${CMAKE_INSTALL_PREFIX}/${QUILLMAP_MAN_DIR}/man${section})
endforeach()
