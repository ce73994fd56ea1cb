# Writes the common certificate set as C++ arrays.
#   cmake -DCERT_DIR=<dir with cert_NN.der> -DOUT=<file.cc> -P embed_common_certs.cmake
# The file names sort in the set's order (see tools/make_common_certs.py).
file(GLOB certs "${CERT_DIR}/cert_*.der")
list(SORT certs)
set(body "")
set(table "")
set(lengths "")
set(index 0)
foreach(cert IN LISTS certs)
  file(READ "${cert}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR len "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # 16 bytes a line (CMake regexes have no counted repetition).
  string(REPEAT "0x..," 16 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "const uint8_t kCert${index}[${len}] = {\n    ${bytes}\n};\n")
  string(APPEND table "    kCert${index},\n")
  string(APPEND lengths "    ${len},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from src/quic/crypto/common_certs/*.der by embed_common_certs.cmake.\n"
"// Do not edit.\n"
"#include \"quic/crypto/common_cert_data.h\"\n\n"
"namespace net {\nnamespace {\n\n${body}\n}  // namespace\n\n"
"const size_t kCommonCertCount = ${index};\n"
"const uint8_t* const kCommonCerts[] = {\n${table}};\n"
"const size_t kCommonCertLengths[] = {\n${lengths}};\n\n"
"}  // namespace net\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
