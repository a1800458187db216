# The engine's lower layer: mutex, files, meta file, error policy, HTTP transport.
project_add_test(NAME download_mutex_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MutexTest.cpp
  LIBS download LABELS threaded TIMEOUT 60)

project_add_test(NAME download_files_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileSystemUtilsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ZAMDFileManagerTest.cpp
  LIBS download TIMEOUT 60)
project_add_test(NAME download_error_policy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ErrorHandlerTest.cpp ${CMAKE_CURRENT_LIST_DIR}/EngineResultsTest.cpp
  LIBS download TIMEOUT 60)
project_add_test(NAME download_http_transport_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpDownloaderTest.cpp
  LIBS download download_test_server http_test_peers LABELS threaded TIMEOUT 120)
project_add_test(NAME download_cookie_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CookieStoreTest.cpp
  LIBS download TIMEOUT 60)
project_add_test(NAME download_entity_tag_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/EntityTagTest.cpp
  LIBS download TIMEOUT 60)

# The logs a root run keeps in the home of another user at the seat, and a user's own run's;
# each case in a forked child, one of them as that user (no program started).
project_add_test(NAME download_seat_home_logs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SeatHomeLogsTest.cpp
  LIBS download test_seat_holder LABELS as_other_user TIMEOUT 300)
