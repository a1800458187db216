# Gzip-encoded bodies: decoding into the target file, and whole downloads that end decoded or refused.
project_add_test(NAME download_gzip_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GzipFileDecoderTest.cpp
  LIBS download test_support ZLIB::ZLIB TIMEOUT 60)
project_add_test(NAME download_gzip_body_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GzipBodyTest.cpp
  LIBS download download_test_server ZLIB::ZLIB LABELS threaded TIMEOUT 180)
