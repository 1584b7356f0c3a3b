/*
 * Reports each failure of the tree as a nonfatal failure of the running test.
 */
#include "temp_dir.h"

void temp_dir_failed(const std::string& what) { ADD_FAILURE() << what; }
