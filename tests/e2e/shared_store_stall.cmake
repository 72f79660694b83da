# A shared PostgreSQL store that stops answering without failing (a lock
# held by another session, riskd's backends stopped): bounded answers,
# /readyz without the store, and nothing lost after; an instance stopped
# mid-transaction, whose partitions another takes over within a bound.
riskd_e2e_test(NAME shared_store_stall_e2e_test
  SOURCES shared_store_stall_test.cpp shared_store_frozen_test.cpp
  FIXTURES kafka_broker client_certs postgres_server LOCKS postgres_server_process TIMEOUT 600)
target_link_libraries(shared_store_stall_e2e_test PRIVATE riskd_test_producer
  riskd_postgres_support riskd_fault_support riskd_user_ingest GTest::gmock)
