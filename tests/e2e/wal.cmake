# The store in SQLite's write-ahead log (sqlite_journal_mode: wal), whole
# process: ingest over the real broker answered over HTTP meanwhile, a
# restart, and the way back to the rollback journal; values refused at
# start-up.
riskd_e2e_test(NAME wal_e2e_test SOURCES wal_test.cpp
  FIXTURES kafka_broker client_certs TIMEOUT 600)
target_link_libraries(wal_e2e_test PRIVATE riskd_fault_support riskd_test_producer riskd_database)
