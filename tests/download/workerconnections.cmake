# The connections a segmented download opens: kept by each worker, new after a failed transfer.
project_add_test(NAME download_worker_connections_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/WorkerConnectionsTest.cpp
  LIBS download download_test_server http_test_peers LABELS threaded TIMEOUT 180)
