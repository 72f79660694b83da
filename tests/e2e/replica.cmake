# Replicas, whole process: three replicas, one killed mid-ingest, a late
# one on an empty store, a group member beside a replica, partitions added,
# settings a replica cannot run with.
riskd_e2e_test(NAME replica_e2e_test SOURCES replica_test.cpp
  FIXTURES kafka_broker client_certs TIMEOUT 900 LABELS slow)
target_link_libraries(replica_e2e_test PRIVATE riskd_user_ingest riskd_test_producer GTest::gmock)
