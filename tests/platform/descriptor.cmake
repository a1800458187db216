# The owning file descriptor and writeAll.
project_add_test(NAME platform_file_descriptor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileDescriptorTest.cpp
  LIBS platform
  LABELS threaded
  TIMEOUT 60)
