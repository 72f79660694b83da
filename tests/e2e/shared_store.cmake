# A shared PostgreSQL store (database_url), whole process: start-up with a
# URI libpq refuses or a server that cannot be reached; several instances
# on the test PostgreSQL server, which some tests stop and start again;
# two instances of the group sharing it through a large ingest; the tables'
# layout (ids of any length) and the least privileges of the role; through
# PgBouncer in transaction pooling (refused) and session pooling.
riskd_e2e_test(NAME shared_store_e2e_test SOURCES shared_store_test.cpp
  shared_store_scale_test.cpp shared_store_rebalance_test.cpp shared_store_layout_test.cpp
  shared_store_pooler_test.cpp
  FIXTURES kafka_broker client_certs postgres_server LOCKS postgres_server_process TIMEOUT 600)
target_link_libraries(shared_store_e2e_test PRIVATE riskd_test_producer riskd_postgres_support
  riskd_fault_support riskd_user_ingest riskd_database GTest::gmock)
