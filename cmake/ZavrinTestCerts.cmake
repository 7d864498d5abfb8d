# Test certificates, made at build time with the openssl command and never committed:
#   ca.pem / ca-key.pem                  a private test CA
#   server.pem / server-key.pem          127.0.0.1 and localhost, signed by the CA
#   other-host.pem / other-host-key.pem  other-host.invalid, signed by the CA (wrong-host tests)
# Target zavrin_test_certs makes them; ZAVRIN_TEST_CERT_DIR names their folder in the build
# tree. Safe to include from more than one place (tests, the development service, the demo).
include_guard(GLOBAL)

find_program(ZAVRIN_OPENSSL openssl REQUIRED)

set(ZAVRIN_TEST_CERT_DIR "${CMAKE_BINARY_DIR}/test-certs" CACHE INTERNAL
    "Folder of the build-time test certificates")

function(_zavrin_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

set(_dir "${ZAVRIN_TEST_CERT_DIR}")
file(MAKE_DIRECTORY "${_dir}")
_zavrin_write_if_changed("${_dir}/server.ext" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid,issuer
subjectAltName=IP:127.0.0.1,DNS:localhost
")
_zavrin_write_if_changed("${_dir}/other-host.ext" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid,issuer
subjectAltName=DNS:other-host.invalid
")

set(_key_args genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048)
set(_outputs
  "${_dir}/ca.pem" "${_dir}/ca-key.pem"
  "${_dir}/server.pem" "${_dir}/server-key.pem"
  "${_dir}/other-host.pem" "${_dir}/other-host-key.pem")

# One command makes the whole set, so the server certificates always match the CA beside them.
add_custom_command(
  OUTPUT ${_outputs}
  COMMAND ${ZAVRIN_OPENSSL} ${_key_args} -out ca-key.pem
  COMMAND ${ZAVRIN_OPENSSL} req -x509 -new -key ca-key.pem -sha256 -days 3650
          -subj "/CN=Zavrin Test CA" -out ca.pem
          -addext "basicConstraints=critical,CA:TRUE"
          -addext "keyUsage=critical,keyCertSign,cRLSign"
  COMMAND ${ZAVRIN_OPENSSL} ${_key_args} -out server-key.pem
  COMMAND ${ZAVRIN_OPENSSL} req -new -key server-key.pem -subj "/CN=127.0.0.1" -out server.csr
  COMMAND ${ZAVRIN_OPENSSL} x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem
          -CAcreateserial -CAserial ca.srl -sha256 -days 825 -extfile server.ext -out server.pem
  COMMAND ${ZAVRIN_OPENSSL} ${_key_args} -out other-host-key.pem
  COMMAND ${ZAVRIN_OPENSSL} req -new -key other-host-key.pem -subj "/CN=other-host.invalid"
          -out other-host.csr
  COMMAND ${ZAVRIN_OPENSSL} x509 -req -in other-host.csr -CA ca.pem -CAkey ca-key.pem
          -CAserial ca.srl -sha256 -days 825 -extfile other-host.ext -out other-host.pem
  DEPENDS "${_dir}/server.ext" "${_dir}/other-host.ext" "${CMAKE_CURRENT_LIST_FILE}"
  WORKING_DIRECTORY "${_dir}"
  COMMENT "Making the test CA and server certificates"
  VERBATIM)
add_custom_target(zavrin_test_certs ALL DEPENDS ${_outputs})

unset(_dir)
unset(_key_args)
unset(_outputs)
