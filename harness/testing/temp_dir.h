#pragma once

// The agent framework's tests take the shared test folder.

#include "util/testing/temp_dir.h"

namespace rovedizi::harness::testing {

using util::testing::TempDir;

}  // namespace rovedizi::harness::testing
