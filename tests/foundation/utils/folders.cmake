# The folder a root run downloads into: mounts at it and above it, its leftovers and their removal.
project_add_test(NAME foundation_root_run_folder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RootRunFolderTest.cpp
  LIBS foundation_utils test_support test_user_space_mounts
  TIMEOUT 60)
