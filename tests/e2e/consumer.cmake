# The risk event consumer, whole process: the real riskd over TLS with the
# client certificate against the test broker, events sent by a test producer
# through the PLAINTEXT listener, results read from ./data/local.db.
riskd_e2e_test(NAME consumer_e2e_test SOURCES consumer_test.cpp
  FIXTURES kafka_broker client_certs TIMEOUT 400)
target_link_libraries(consumer_e2e_test PRIVATE riskd_fault_support riskd_test_producer riskd_json)
