# The copies of the project's files that a test makes for what it runs as another user.
project_add_test(NAME tools_reachable_copies_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReachableCopiesTest.cpp
  LIBS platform
  LABELS as_other_user
  TIMEOUT 60)
