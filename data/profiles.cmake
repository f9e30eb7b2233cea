# The delivered profile library: installed below /usr/lib/orveld/profiles,
# which the daemon only reads, and checked against the delivered database.
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/profiles/
  DESTINATION /usr/lib/orveld/profiles
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME data_library
  COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_library.py
    ${CMAKE_BINARY_DIR}/orveld.db -v)
set_tests_properties(data_library PROPERTIES TIMEOUT 60)
