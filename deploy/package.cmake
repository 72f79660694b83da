# The Debian package (./dev package): riskd, its unit, sysusers entry,
# logrotate file, environment file, rules and docs. CPack's DEB generator;
# dependencies come from dpkg-shlibdeps on the installed binary.
set(deploy_dir ${PROJECT_SOURCE_DIR}/deploy)
# Placeholders: whoever ships the package sets their own address and
# copyright file (./dev package -DRISKD_PACKAGE_MAINTAINER=...).
set(RISKD_PACKAGE_MAINTAINER "riskd developers <riskd@example.com>"
  CACHE STRING "Maintainer field of the Debian package")
set(RISKD_PACKAGE_COPYRIGHT ${deploy_dir}/debian/copyright
  CACHE FILEPATH "/usr/share/doc/riskd/copyright of the Debian package")

install(TARGETS riskd RUNTIME DESTINATION bin)
install(FILES ${deploy_dir}/systemd/riskd.service DESTINATION lib/systemd/system)
install(FILES ${deploy_dir}/systemd/riskd.sysusers DESTINATION lib/sysusers.d RENAME riskd.conf)
# It may hold CONFIG_URL with a password: no other user reads it. The
# group becomes riskd in postinst (dpkg-statoverride), once the group exists.
install(FILES ${deploy_dir}/debian/default DESTINATION /etc/default RENAME riskd
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${deploy_dir}/logrotate/riskd DESTINATION /etc/logrotate.d)
install(FILES ${deploy_dir}/prometheus/riskd-rules.yaml DESTINATION share/riskd/prometheus)

# /usr/share/doc/riskd: the documentation, the copyright file and a
# changelog, compressed as Debian policy wants.
string(TIMESTAMP RISKD_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${deploy_dir}/debian/changelog.in ${PROJECT_BINARY_DIR}/package/changelog @ONLY)
set(changelog_gz ${PROJECT_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/package/changelog > ${changelog_gz}
  DEPENDS ${PROJECT_BINARY_DIR}/package/changelog)
add_custom_target(riskd_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${RISKD_PACKAGE_COPYRIGHT} DESTINATION share/doc/riskd RENAME copyright)
install(FILES ${changelog_gz} ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/riskd)
install(FILES ${deploy_dir}/examples/config.yaml ${deploy_dir}/examples/nginx-replicas.conf
  DESTINATION share/doc/riskd/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/riskd/docs
  FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME riskd)
set(CPACK_PACKAGE_VERSION ${RISKD_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${RISKD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "latest risk level per user from Kafka, served over HTTP")
set(CPACK_PACKAGE_DESCRIPTION
  "riskd joins a Kafka consumer group over TLS, applies the risk events of\n"
  "the topic ENTITY_RISK_LEVEL to a local SQLite store (or a PostgreSQL\n"
  "database shared by several instances) and answers\n"
  "GET /risk/score/{user_id} with each user's latest risk level.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd, when systemd-sysusers is not there (a container without systemd).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${deploy_dir}/debian/conffiles ${deploy_dir}/debian/postinst
  ${deploy_dir}/debian/prerm ${deploy_dir}/debian/postrm)
include(CPack)
