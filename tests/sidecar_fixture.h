// The fixture of the end-to-end tests: a fresh shared folder, the test
// bridge, and start(), which starts the sidecar under test (the one built
// beside the tests, or SIDECAR_TEST_BINARY) against them and waits until it
// is connected and has announced itself.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bridgekit.h"

class SidecarTest : public ::testing::Test, protected bridgekit::connectedSidecar {
 protected:
  // env is added to the sidecar's environment.
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    bridgekit::sidecarLaunch launch;
    launch.env = std::move(env);
    startWith(std::move(launch));
  }

  // launch as given; its program, unless named, and its shared folder, unless
  // named, are the fixture's.
  void startWith(bridgekit::sidecarLaunch launch) {
    if (launch.binary.empty()) launch.binary = SIDECAR_BINARY;
    ASSERT_TRUE(connectedSidecar::start(std::move(launch))) << "the sidecar did not connect\n" << bridge.log();
  }
};
