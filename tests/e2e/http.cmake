# The risk score endpoint, whole process: raw HTTP over a socket to riskd
# with a prepared ./data/local.db. riskd's consumer needs the /certs files.
riskd_e2e_test(NAME http_e2e_test SOURCES http_test.cpp FIXTURES client_certs)
target_link_libraries(http_e2e_test PRIVATE PkgConfig::SQLITE3)
