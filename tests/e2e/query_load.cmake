# Ingest under a full-speed query load, whole process: the ingest threads
# yield to the HTTP threads yet complete and commit, and SIGTERM still drains.
riskd_e2e_test(NAME query_load_e2e_test SOURCES query_load_test.cpp
  FIXTURES kafka_broker client_certs TIMEOUT 600)
target_link_libraries(query_load_e2e_test PRIVATE riskd_fault_support riskd_test_producer
  riskd_user_ingest riskd_ingest_priority GTest::gmock)
