# The ops listener of the real riskd against the test broker: /metrics counts
# what was sent and promtool accepts it, /readyz waits for a replay and for a
# held store, /healthz answers throughout, and without ops_address nothing
# listens. Long: one test replays 200,000 events.
riskd_e2e_test(NAME ops_e2e_test SOURCES ops_test.cpp
  FIXTURES kafka_broker client_certs LABELS slow TIMEOUT 900)
target_link_libraries(ops_e2e_test PRIVATE riskd_test_producer riskd_fault_support riskd_database)
