# The delivered database: an orveld.db holding the tables of schema.sql and the
# reference rows of rows.sql, built with the sqlite3 command-line shell and
# installed with mode 0600 as the pristine copy that the tmpfiles file copies
# to /var/lib/orveld when no database is there. Built under a temporary name
# and renamed at the end, so a failing statement never leaves a half-filled
# file that looks up to date.
find_program(SQLITE3_CLI sqlite3 REQUIRED)

set(ORVELD_DB ${CMAKE_BINARY_DIR}/orveld.db)
add_custom_command(
  OUTPUT ${ORVELD_DB}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${ORVELD_DB} ${ORVELD_DB}.tmp
  COMMAND ${SQLITE3_CLI} -bail ${ORVELD_DB}.tmp
    ".read ${CMAKE_CURRENT_SOURCE_DIR}/schema.sql"
    ".read ${CMAKE_CURRENT_SOURCE_DIR}/rows.sql"
  COMMAND ${CMAKE_COMMAND} -E rename ${ORVELD_DB}.tmp ${ORVELD_DB}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/schema.sql ${CMAKE_CURRENT_SOURCE_DIR}/rows.sql
  COMMENT "Building orveld.db from schema.sql and rows.sql"
  VERBATIM)
add_custom_target(orveld_db ALL DEPENDS ${ORVELD_DB})

install(FILES ${ORVELD_DB} DESTINATION ${ORVELD_FACTORY_DIR} PERMISSIONS ${ORVELD_PRIVATE_FILE})
