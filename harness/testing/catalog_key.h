#pragma once

// The check of every adapter's catalog key test: the adapter's discovery context is the shared
// key (`install::agent_config_paths`) over its program and the extra files it names.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "harness/agent_config.h"
#include "harness/families/seed_families.h"
#include "harness/harness.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::testing {

// The adapter's context once checked against the shared key (none when either is missing).
inline std::optional<ModelDiscoveryContext> expect_catalog_key(
    const Harness& harness, HarnessKind kind, const std::filesystem::path& program,
    const std::vector<std::filesystem::path>& extra = {}) {
  auto taken = harness.discovery_context();
  EXPECT_TRUE(taken) << taken.error().to_string();
  auto context = taken ? *taken : std::nullopt;
  auto expected = install::agent_config_paths(traits_of(kind), program, extra);
  EXPECT_TRUE(context) << "no discovery context";
  EXPECT_TRUE(expected) << (expected ? std::string() : expected.error().to_string());
  if (!context || !expected) return std::nullopt;
  EXPECT_EQ(context->fingerprint, expected->fingerprint);
  EXPECT_EQ(context->binary_path, expected->binary_path);
  EXPECT_EQ(context->binary_version, expected->binary_version);
  return context;
}

// An adapter (`H`, made from default `Settings`) whose program variable `variable` names a
// program that is not there: its key is the lookup's error, not a key without a program.
template <class H, class Settings>
void expect_a_gone_program_answers_the_lookup_error(const char* variable, const char* program) {
  TempDir dir;
  const std::string gone = (dir.path() / program).string();
  ASSERT_EQ(::setenv(variable, gone.c_str(), 1), 0);
  boost::asio::io_context io;
  H harness(io.get_executor(), Settings{});
  auto context = harness.discovery_context();
  ::unsetenv(variable);
  ASSERT_FALSE(context);
  EXPECT_TRUE(context.error().template as<HarnessError::BinaryNotFound>())
      << context.error().to_string();
}

}  // namespace rovedizi::harness::testing
