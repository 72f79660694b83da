# The HTTP contract, whole process: schemathesis (testing/contract) sends a
# few thousand requests generated from docs/openapi.yaml to riskd on the
# test broker and checks every answer against it, while riskd goes on
# applying events and answering another client.
riskd_e2e_test(NAME contract_e2e_test SOURCES contract_test.cpp
  FIXTURES kafka_broker client_certs LABELS slow TIMEOUT 1500)
target_link_libraries(contract_e2e_test PRIVATE riskd_test_producer riskd_fault_support)
