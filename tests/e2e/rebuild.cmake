# The store as the truth of what was applied, whole process: a lost,
# restored, corrupt or new store (SQLite and PostgreSQL) rebuilt from the
# topic, events the topic no longer holds, two instances and a rebalance,
# a store of an earlier release, kill -9 mid-ingest.
riskd_e2e_test(NAME rebuild_e2e_test SOURCES rebuild_test.cpp
  FIXTURES kafka_broker client_certs postgres_server TIMEOUT 900 LABELS slow
  LOCKS postgres_server_process)
target_link_libraries(rebuild_e2e_test PRIVATE riskd_user_ingest riskd_fault_support
  riskd_test_producer GTest::gmock)
