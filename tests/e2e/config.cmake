# The configuration bootstrap, whole process: riskd started with or without
# ./config/config.yaml, fetching it from a local HTTP server
# (fixtures/config_server.py). Tests that get past start-up reach the
# consumer, which needs the /certs files.
riskd_e2e_test(NAME config_e2e_test SOURCES config_test.cpp FIXTURES client_certs)
