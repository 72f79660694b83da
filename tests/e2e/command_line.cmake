# The command line, whole process: --version, --help and refused arguments
# answer at once and leave the working directory as it was.
riskd_e2e_test(NAME command_line_e2e_test SOURCES command_line_test.cpp TIMEOUT 60)
target_compile_definitions(command_line_e2e_test PRIVATE RISKD_VERSION="${PROJECT_VERSION}")
