# The data path of the central communication server (protocol listeners,
# physical connections, server and client stubs) joins harbek_core; its
# tests run over a fake provider library and an application double.
target_sources(harbek_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/client_stub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/physical_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_stub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stub_function_binding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stub_parts.cpp)
# The program gets the data path in place of the built-in parts.
target_sources(Harbek PRIVATE ${CMAKE_CURRENT_LIST_DIR}/stub_parts_registration.cpp)
target_link_libraries(harbek_core PUBLIC zylcentral Ketterly Hollin zylplatform)

add_library(DataPathFakeProvider SHARED ${CMAKE_CURRENT_LIST_DIR}/tests/data_path_fake_provider.cpp)
target_link_libraries(DataPathFakeProvider PRIVATE zylplatform)
target_include_directories(DataPathFakeProvider PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(DataPathFakeProvider PRIVATE -fvisibility=hidden)

zyl_add_test(harbek_data_path_tests UNITY
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/data_path_app_double.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/data_path_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/data_path_connection_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/data_path_routing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/data_path_receive_order_test.cpp
  LIBS harbek_core
  TIMEOUT 300)
target_compile_definitions(harbek_data_path_tests PRIVATE
  DATA_PATH_FAKE_PROVIDER="$<TARGET_FILE:DataPathFakeProvider>")
add_dependencies(harbek_data_path_tests DataPathFakeProvider)

# Two computers: Harbek and an application on one, a remote client on the
# other, over the TCP provider.
zyl_add_test(harbek_data_path_host_tests UNITY
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/data_path_app_double.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/harbek_host_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/data_path_host_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pal_remote_client.cpp
  LIBS harbek_core grendam_security
  TIMEOUT 600)
target_compile_definitions(harbek_data_path_host_tests PRIVATE
  HARBEK_PROGRAM="$<TARGET_FILE:Harbek>"
  DATA_PATH_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
  PING_LIBRARY="$<TARGET_FILE:Plonder>")
add_dependencies(harbek_data_path_host_tests Harbek Plonder Grendam)
