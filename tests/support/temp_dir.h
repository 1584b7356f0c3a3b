// The data-directory fixture of the tests: a TempDataDir per test, failures of the
// tree reported as failures of the running test.
#pragma once
#include <gtest/gtest.h>

#include "temp_data_dir.h"

// A fixture that gives each test its own TempDataDir as `dir`.
class TempDataDirTest : public ::testing::Test {
 protected:
  TempDataDir dir;
};
