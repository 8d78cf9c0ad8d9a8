#pragma once

// The check of every adapter's catalog key test: the adapter's discovery context is the shared
// key (`install::agent_config_paths`) over its program and the extra files it names.

#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "harness/install/agent_config.h"

namespace rovedizi::harness::testing {

// The adapter's context once checked against the shared key (none when either is missing).
inline std::optional<ModelDiscoveryContext> expect_catalog_key(
    const Harness& harness, HarnessKind kind, const std::filesystem::path& program,
    const std::vector<std::filesystem::path>& extra = {}) {
  auto taken = harness.discovery_context();
  EXPECT_TRUE(taken) << taken.error().to_string();
  auto context = taken ? *taken : std::nullopt;
  auto expected = install::agent_config_paths(kind, program, extra);
  EXPECT_TRUE(context) << "no discovery context";
  EXPECT_TRUE(expected) << (expected ? std::string() : expected.error().to_string());
  if (!context || !expected) return std::nullopt;
  EXPECT_EQ(context->fingerprint, expected->fingerprint);
  EXPECT_EQ(context->binary_path, expected->binary_path);
  EXPECT_EQ(context->binary_version, expected->binary_version);
  return context;
}

}  // namespace rovedizi::harness::testing
