# Bounds over TLS, whole process: handshakes that stall until the header
# limit, ten thousand idle HTTPS connections, a TLS handshake sent to the
# plain listener, clients that leave mid-request with a close_notify or a
# reset. riskd's consumer needs the /certs files, its HTTPS listener the
# test server certificate (both from the client_certs fixture).
riskd_e2e_test(NAME tls_bounds_e2e_test SOURCES tls_bounds_test.cpp FIXTURES client_certs)
target_link_libraries(tls_bounds_e2e_test PRIVATE riskd_fault_support)
