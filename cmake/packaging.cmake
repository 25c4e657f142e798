# The Debian package: what `cpack` (scripts/package) puts into
# strategy-server_<version>_<arch>.deb and its -dbgsym companion. The install
# rules describe that package (prefix /usr, settings in /etc, state in /var/lib);
# they are not meant for `cmake --install` into /usr/local.

set(PACKAGING_SOURCE_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(PACKAGING_BINARY_DIR ${PROJECT_BINARY_DIR}/packaging)
set(PACKAGE_DOC_DIR share/doc/strategy-server)
file(MAKE_DIRECTORY ${PACKAGING_BINARY_DIR})

# Files derived at configure time; a change to a source re-runs the configure step.
set(UNIT_TEMPLATE ${PROJECT_SOURCE_DIR}/deploy/systemd/strategy-server@.service)
set(ENV_EXAMPLE ${PROJECT_SOURCE_DIR}/deploy/strategy-server.env.example)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${UNIT_TEMPLATE} ${ENV_EXAMPLE} ${PACKAGING_SOURCE_DIR}/changelog)

# The plain unit is the template's instance on port 3000, so the two never drift apart.
file(READ ${UNIT_TEMPLATE} unit_text)
string(REGEX REPLACE "^(#[^\n]*\n)+\n" "" unit_text "${unit_text}")
string(REPLACE "%i" "3000" unit_text "${unit_text}")
file(WRITE ${PACKAGING_BINARY_DIR}/strategy-server.service
"# strategy-server on 127.0.0.1:3000: strategy-server@.service on one fixed port.
# Settings in /etc/strategy-server/strategy-server.env; change anything else
# with `systemctl edit strategy-server`.

${unit_text}")

# The conffile: the example with every setting commented out (the units set
# the values shown), so that an operator's change is the only active line.
file(READ ${ENV_EXAMPLE} env_text)
string(REGEX REPLACE "\n([A-Za-z_][A-Za-z0-9_]*=)" "\n#\\1" env_text "\n${env_text}")
string(SUBSTRING "${env_text}" 1 -1 env_text)
file(WRITE ${PACKAGING_BINARY_DIR}/strategy-server.env "${env_text}")

# gzip -9n, as Debian compresses documentation: no name or time stamp inside.
function(gzip_for_package source output)
  execute_process(COMMAND gzip -9n -c ${source} OUTPUT_FILE ${output}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
endfunction()
configure_file(${PACKAGING_SOURCE_DIR}/strategy-server.1.in ${PACKAGING_BINARY_DIR}/strategy-server.1
               @ONLY)
gzip_for_package(${PACKAGING_BINARY_DIR}/strategy-server.1 ${PACKAGING_BINARY_DIR}/strategy-server.1.gz)
gzip_for_package(${PACKAGING_SOURCE_DIR}/changelog ${PACKAGING_BINARY_DIR}/changelog.gz)

# cpack takes the modes of folders and control files from the umask: pack with
# umask 022 (scripts/package does), as dpkg-buildpackage sets it.
install(TARGETS strategy-server RUNTIME DESTINATION bin)
# As Debian's dh_strip: debug sections compressed (zlib; the debug file cpack
# splits off installs at a quarter of the size and packs faster), no .comment.
install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --compress-debug-sections=zlib
  --remove-section=.comment \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/strategy-server\"
  COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${UNIT_TEMPLATE} ${PACKAGING_BINARY_DIR}/strategy-server.service
        DESTINATION lib/systemd/system)
install(FILES ${PACKAGING_BINARY_DIR}/strategy-server.env DESTINATION /etc/strategy-server)
# Owned by root: the service reads the strategies and may change none of them.
install(DIRECTORY DESTINATION /var/lib/strategy-server/strategies)
# The settings of single strategies; the example is documentation, since the
# loader would read any *.yaml placed there.
install(DIRECTORY DESTINATION /etc/strategy-server/strategies.d)
install(FILES ${PACKAGING_BINARY_DIR}/strategy-server.1.gz DESTINATION share/man/man1)
install(FILES ${PACKAGING_SOURCE_DIR}/copyright ${PACKAGING_BINARY_DIR}/changelog.gz
        DESTINATION ${PACKAGE_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/nginx/strategy-server.conf
              ${PROJECT_SOURCE_DIR}/deploy/strategies.d/example.yaml.sample
        DESTINATION ${PACKAGE_DOC_DIR}/examples)
install(FILES ${PACKAGING_SOURCE_DIR}/lintian-overrides
        DESTINATION share/lintian/overrides RENAME strategy-server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME strategy-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT
  "strategy-server maintainers <maintainers@users.noreply.c-seed-97249b06.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"HTTP service that runs strategy executables
strategy-server runs strategies: executables kept in one directory. A request
POST /<name> with a JSON body runs <name> with the body and the query as two
JSON texts on its command line, copies the strategy's output lines to the
server's output (the journal, under systemd) and answers 200 once the strategy
has ended.

The package holds the program, a systemd service on 127.0.0.1:3000 run as
the system user strategy-server, a unit template for one instance per port
behind nginx (with an nginx site among the examples) and a settings file in
/etc/strategy-server.")
# Library dependencies come from the binary (dpkg-shlibdeps); adduser is for
# postinst. The symbolising helper opens libdw at run time, out of
# dpkg-shlibdeps' sight: its bounds are those of the functions it looks up.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libdw1 (>= 0.158), libelf1 (>= 0.165)")
# Run records in PostgreSQL load libpq at run time as well: wanted, not needed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpq5")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx, postgresql")
# The binary stripped; its DWARF in strategy-server-dbgsym under /usr/lib/debug/.build-id.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PACKAGING_SOURCE_DIR}/dbgsym.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PACKAGING_SOURCE_DIR}/conffiles ${PACKAGING_SOURCE_DIR}/postinst
  ${PACKAGING_SOURCE_DIR}/prerm ${PACKAGING_SOURCE_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
