# The delivered database: an orveld.db holding the empty tables of schema.sql,
# built with the sqlite3 command-line shell and installed with mode 0600.
find_program(SQLITE3_CLI sqlite3 REQUIRED)

set(ORVELD_DB ${CMAKE_BINARY_DIR}/orveld.db)
add_custom_command(
  OUTPUT ${ORVELD_DB}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${ORVELD_DB}
  COMMAND ${SQLITE3_CLI} -bail ${ORVELD_DB} ".read ${CMAKE_CURRENT_SOURCE_DIR}/schema.sql"
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/schema.sql
  COMMENT "Building orveld.db from schema.sql"
  VERBATIM)
add_custom_target(orveld_db ALL DEPENDS ${ORVELD_DB})

install(FILES ${ORVELD_DB} DESTINATION /var/lib/orveld
  PERMISSIONS OWNER_READ OWNER_WRITE)
