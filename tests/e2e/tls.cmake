# The HTTPS listeners of the real riskd against the test broker: the table
# of clients and their certificates, rotation on SIGHUP with events flowing,
# start-up errors, the ops listener over TLS, and answers over HTTPS the
# same to the byte as over plain HTTP.
riskd_e2e_test(NAME tls_e2e_test SOURCES tls_test.cpp
  FIXTURES kafka_broker client_certs TIMEOUT 600)
target_link_libraries(tls_e2e_test PRIVATE riskd_test_producer riskd_fault_support)
