# The streaming gzip decoder that the engine and the string utilities share.
project_add_test(NAME foundation_gzip_decoder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GzipDecoderTest.cpp
  LIBS foundation_utils ZLIB::ZLIB TIMEOUT 60)
