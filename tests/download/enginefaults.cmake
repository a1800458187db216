# The engine against faults of the network, the server, a proxy and the disk, and against kill -9.
project_add_test(NAME download_engine_faults_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineFaultScenariosTest.cpp
  LIBS download download_test_server http_test_peers LABELS threaded TIMEOUT 120)

# A download in a process of its own, for the test that kills it.
add_executable(engine_download_child ${CMAKE_CURRENT_LIST_DIR}/EngineDownloadChild.cpp)
target_link_libraries(engine_download_child PRIVATE download)
project_add_test(NAME download_engine_kill_resume_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineKillResumeTest.cpp
  LIBS download download_test_server LABELS threaded TIMEOUT 180)
target_compile_definitions(download_engine_kill_resume_test PRIVATE
  ENGINE_DOWNLOAD_CHILD="$<TARGET_FILE:engine_download_child>")
add_dependencies(download_engine_kill_resume_test engine_download_child)

# Symbolic links planted at the partial download's and the meta file's names.
project_add_test(NAME download_planted_link_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlantedLinkTest.cpp
  LIBS download download_test_server LABELS threaded TIMEOUT 120)

# What the engine's log says of a failure, and how often.
project_add_test(NAME download_engine_failure_reasons_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineFailureReasonsTest.cpp
  LIBS download download_test_server http_test_peers LABELS threaded TIMEOUT 180)

# No line of the engine's log shows the user name and password a URL carries.
project_add_test(NAME download_engine_log_user_info_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineLogUserInfoTest.cpp
  LIBS download download_test_server http_test_peers ZLIB::ZLIB LABELS threaded TIMEOUT 180)

# A download ended between the decision to start it over under its tag's other strength and the
# start-over itself.
project_add_test(NAME download_start_over_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartOverWindowTest.cpp
  LIBS download download_test_server LABELS threaded TIMEOUT 120)
