# The risk score endpoint, whole process: raw HTTP over a socket to riskd
# with a prepared ./data/local.db. riskd's consumer needs the /certs files.
riskd_e2e_test(NAME http_e2e_test SOURCES http_test.cpp FIXTURES client_certs)
target_link_libraries(http_e2e_test PRIVATE riskd_fault_support PkgConfig::SQLITE3)

# Bounds under an exhausting load, against the test broker: descriptors
# used up by idle HTTP connections while events arrive, and a reader of
# standard output that goes away.
riskd_e2e_test(NAME faults_bounds_e2e_test SOURCES faults_bounds_test.cpp
  FIXTURES kafka_broker client_certs)
target_link_libraries(faults_bounds_e2e_test PRIVATE riskd_fault_support riskd_test_producer)
