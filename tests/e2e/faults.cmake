# Fault injection, whole process: riskd and the test broker killed during
# ingest, a store that is full, read-only or locked (events held until it
# works again), a full log file system, crowds of idle and slow HTTP
# clients, and request smuggling shapes. The ingest tests run
# for minutes and carry the label slow (`./dev test` runs them too).
riskd_e2e_test(NAME faults_ingest_e2e_test SOURCES faults_ingest_test.cpp
  FIXTURES kafka_broker client_certs TIMEOUT 900 LABELS slow)
target_link_libraries(faults_ingest_e2e_test PRIVATE riskd_fault_support riskd_test_producer)

riskd_e2e_test(NAME faults_store_e2e_test SOURCES faults_store_test.cpp
  FIXTURES kafka_broker client_certs)
target_link_libraries(faults_store_e2e_test PRIVATE riskd_fault_support riskd_test_producer)

riskd_e2e_test(NAME faults_http_e2e_test SOURCES faults_http_test.cpp FIXTURES client_certs)
target_link_libraries(faults_http_e2e_test PRIVATE riskd_fault_support)
