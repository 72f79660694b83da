# The user risk store, whole process: what start-up makes of ./data, events
# from the test broker meeting a missing directory, a locked file and a file
# with several rows for one user. Results are read from ./data/local.db.
riskd_e2e_test(NAME store_e2e_test SOURCES store_test.cpp
  FIXTURES kafka_broker client_certs TIMEOUT 400)
target_link_libraries(store_e2e_test PRIVATE riskd_test_producer riskd_database riskd_json)
