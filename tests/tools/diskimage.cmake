# The disk-image tool, run as a child the way the bootstrapper runs it.
add_library(tools_diskimage_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/DiskImageToolFixture.cpp)
target_link_libraries(tools_diskimage_fixture PUBLIC platform test_support test_user_space_mounts
  PkgConfig::PUGIXML GTest::gtest)
target_compile_definitions(tools_diskimage_fixture PRIVATE DISK_IMAGE_TOOL="$<TARGET_FILE:diskimage>")
add_dependencies(tools_diskimage_fixture diskimage)

project_add_test(NAME tools_diskimage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiskImageToolTest.cpp
  LIBS foundation_utils tools_diskimage_fixture
  TIMEOUT 300)
# The private mount roots beside a mount point, and attaches that land nowhere else.
project_add_test(NAME tools_diskimage_mount_roots_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiskImageMountRootsTest.cpp
  LIBS tools_diskimage_fixture
  TIMEOUT 120)
# The records folder's choice and its refusals, without a mount.
project_add_test(NAME tools_diskimage_records_folder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diskimage/RecordsFolderTest.cpp
  LIBS diskimage_parts
  LABELS as_other_user
  TIMEOUT 120)
# The records through the tool: planted files refused, listings that write nothing, other users
# (their mounts need /dev/fuse open to them: tools/test's fuse run).
project_add_test(NAME tools_diskimage_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiskImageRecordsTest.cpp
  LIBS tools_diskimage_fixture
  LABELS other_user_mounts as_other_user TIMEOUT 300)
# Attaches at one mount point at the same moment.
project_add_test(NAME tools_diskimage_concurrent_attach_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiskImageConcurrentAttachTest.cpp
  LIBS tools_diskimage_fixture
  TIMEOUT 300)
# The private mount roots' names: the ones the program makes are the ones the tool sweeps.
project_add_test(NAME tools_diskimage_mount_root_names_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diskimage/MountRootNamesTest.cpp
  LIBS diskimage_parts)
# The programs the tool runs, and what their failures say.
project_add_test(NAME tools_diskimage_helpers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diskimage/HelpersTest.cpp
  LIBS diskimage_parts)
# A user-space file system server that answers INIT and nothing else, and the verbs at its mount
# point, as root and as another user (where /dev/fuse is open to that user: tools/test's fuse run).
add_executable(silent_fuse_server ${CMAKE_CURRENT_LIST_DIR}/SilentFuseServer.c)
project_add_test(NAME tools_diskimage_silent_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiskImageSilentServerTest.cpp
  LIBS tools_diskimage_fixture
  LABELS other_user_mounts as_other_user TIMEOUT 300)
add_dependencies(tools_diskimage_silent_server_test silent_fuse_server)
target_compile_definitions(tools_diskimage_silent_server_test PRIVATE
  SILENT_FUSE_SERVER="$<TARGET_FILE:silent_fuse_server>")
