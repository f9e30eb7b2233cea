# Run at the end of `cmake --install`. Installed straight onto this system (no
# DESTDIR), it does what a package's post-install step and every boot do:
# systemd-tmpfiles makes the daemon's directories and copies the pristine
# configuration, database, tuning projects and rules to where the daemon
# reads them, each only when none is there. A staged install (DESTDIR) leaves
# that to the system it is unpacked on.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
set(conf /usr/lib/tmpfiles.d/orveld.conf)
find_program(ORVELD_TMPFILES systemd-tmpfiles)
if(NOT ORVELD_TMPFILES)
  message(FATAL_ERROR "systemd-tmpfiles not found: ${conf} cannot lay out "
    "/etc/orveld, /var/lib/orveld and /var/orveld (install systemd, then run "
    "systemd-tmpfiles --create ${conf})")
endif()
message(STATUS "Creating: the files and directories of ${conf}")
execute_process(COMMAND ${ORVELD_TMPFILES} --create ${conf} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "systemd-tmpfiles --create ${conf} failed (${rc})")
endif()
