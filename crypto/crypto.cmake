# Build steps of the crypto library beyond its sources.

# The two root certificates the program embeds. By default this build makes
# its own pair (keys stay in ${FL_PKI_DIR}, for the tests only); an operator
# passes their own DER files with -DFL_CA_A_DER=... -DFL_CA_B_DER=...
set(FL_CA_A_DER "" CACHE FILEPATH "DER root certificate for SHA-1-signed server certificates (default: made by the build)")
set(FL_CA_B_DER "" CACHE FILEPATH "DER root certificate for all other server certificates (default: made by the build)")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(FL_PKI_DIR ${CMAKE_BINARY_DIR}/pki)
set(_roots_dir ${PROJECT_SOURCE_DIR}/crypto/roots)
set(_roots_args ${FL_PKI_DIR})
set(_roots_deps ${_roots_dir}/make_roots.py ${_roots_dir}/fl_der.py)
if(FL_CA_A_DER OR FL_CA_B_DER)
  list(APPEND _roots_args --ca-a ${FL_CA_A_DER} --ca-b ${FL_CA_B_DER})
  list(APPEND _roots_deps ${FL_CA_A_DER} ${FL_CA_B_DER})
endif()
add_custom_command(OUTPUT ${FL_PKI_DIR}/ca_roots.cpp
                   COMMAND Python3::Interpreter ${_roots_dir}/make_roots.py ${_roots_args}
                   DEPENDS ${_roots_deps}
                   COMMENT "Making the embedded root certificates")
target_sources(fl_crypto PRIVATE ${FL_PKI_DIR}/ca_roots.cpp)

# Coverage feedback from the crypto code for the fuzz targets that drive it
# (the other libraries keep their plain sanitizer build and timing).
if(FL_FUZZ)
  target_compile_options(fl_crypto PRIVATE -fsanitize=fuzzer-no-link)
endif()
