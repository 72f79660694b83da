# POST /risk/scores, whole process: batches against the single route's
# answers for users sent through the test broker, a table of bad requests,
# the body bounds and Expect, the route's metrics; the same batches on a
# shared PostgreSQL store.
riskd_e2e_test(NAME batch_e2e_test SOURCES batch_test.cpp FIXTURES kafka_broker client_certs)
target_link_libraries(batch_e2e_test PRIVATE riskd_test_producer riskd_fault_support)

riskd_e2e_test(NAME batch_shared_store_e2e_test SOURCES batch_shared_store_test.cpp
  FIXTURES kafka_broker client_certs postgres_server LOCKS postgres_server_process)
target_link_libraries(batch_shared_store_e2e_test PRIVATE riskd_test_producer
  riskd_postgres_support riskd_fault_support riskd_user_ingest)
