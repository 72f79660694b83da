# The process's lifecycle, whole process: an orderly shutdown on SIGTERM
# during a burst and with the broker down, and the log reopened on SIGHUP.
riskd_e2e_test(NAME lifecycle_e2e_test SOURCES lifecycle_test.cpp
  FIXTURES kafka_broker client_certs TIMEOUT 600)
target_link_libraries(lifecycle_e2e_test PRIVATE riskd_fault_support riskd_test_producer riskd_user_ingest GTest::gmock)
