# drtool's manual pages (drtool(1) and drtool-VERB(1)) and its bash completion, made at build
# time from the program's own --help texts, so that they never drift from what it accepts.
# Installed with drtool (the drtool package). Left out of sanitizer builds, whose programs
# would run instrumented during the build.
if(DATA_RECORD_TOOLS AND DATA_RECORD_SANITIZE STREQUAL "")
  find_program(HELP2MAN help2man)
  if(NOT HELP2MAN)
    message(FATAL_ERROR "help2man not found: install it (scripts/install-deps)")
  endif()
  set(help_out ${CMAKE_BINARY_DIR}/help-pages)
  # The pages' date: the time of configuring, or SOURCE_DATE_EPOCH where that is set.
  string(TIMESTAMP help_epoch "%s" UTC)
  add_custom_command(OUTPUT ${help_out}/stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${help_out}/man1 ${help_out}/completions
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${help_epoch}
      bash ${CMAKE_CURRENT_LIST_DIR}/../packaging/from-help $<TARGET_FILE:drtool>
      ${help_out} ${HELP2MAN}
    COMMAND ${CMAKE_COMMAND} -E touch ${help_out}/stamp
    DEPENDS drtool ${CMAKE_CURRENT_LIST_DIR}/../packaging/from-help
      ${CMAKE_CURRENT_LIST_DIR}/../packaging/completion.bash
      ${CMAKE_CURRENT_LIST_DIR}/../packaging/drtool.h2m
    COMMENT "Writing drtool's manual pages and bash completion from its --help")
  add_custom_target(drtool_help_pages ALL DEPENDS ${help_out}/stamp)
  install(DIRECTORY ${help_out}/man1 DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT drtool)
  install(FILES ${help_out}/completions/drtool
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT drtool)
endif()

# The pages and the completion as built, checked against the program's --help.
if(TARGET drtool_help_pages AND DATA_RECORD_TESTS)
  add_test(NAME drtool_help_pages
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../packaging/help_pages_test.sh $<TARGET_FILE:drtool>
      ${CMAKE_BINARY_DIR}/help-pages ${CMAKE_BINARY_DIR}/help-pages/completions/drtool)
  # The completion as a user meets it: Tab pressed in an interactive bash on tmux's terminal.
  add_test(NAME drtool_completion_terminal
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../packaging/completion_terminal_test.sh
      $<TARGET_FILE:drtool> ${CMAKE_BINARY_DIR}/help-pages/completions/drtool)
endif()
