// The configuration of an instance that runs aria2c in tests: every folder under `base`, a free
// RPC port, the given secret.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "testing/free_port.h"

namespace moxel::app {

inline config::Config Aria2TestConfig(const std::filesystem::path& base, std::string secret) {
  config::Config cfg;
  cfg.DataDir = (base / "data").string();
  cfg.ConfigDir = (base / "config").string();
  cfg.CacheDir = (base / "cache").string();
  cfg.TempDir = (base / "tmp").string();
  for (const std::string& dir : {cfg.DataDir, cfg.ConfigDir, cfg.CacheDir, cfg.TempDir}) {
    std::filesystem::create_directories(dir);
  }
  cfg.VevedEruvuRoot = (base / "library").string();
  cfg.BindAddr = "127.0.0.1";
  cfg.Port = 43219;  // never bound: no test listens
  cfg.MaxConcurrent = 3;
  cfg.Engine = "aria2";
  auto port = testing::FreePort();
  EXPECT_TRUE(port);
  cfg.Aria2RPCPort = port.value_or(1);
  cfg.Aria2RPCSecret = std::move(secret);
  return cfg;
}

}  // namespace moxel::app
