// The bridge kit: what the end-to-end tests, the benchmarks and devbridge
// use to play the desktop application's side of the sidecar.
//   test_bridge.h  the WebSocket server that speaks the envelopes and sorts
//                  what the sidecar sends into queues to wait on
//   launcher.h     the sidecar started as a child, its log and its exit
//   test_files.h   a temporary folder, a process's descriptor count
// and, below, the sidecar started and connected with a shared folder of its
// own: the fixture every end-to-end test and benchmark starts from.
//
// Thread safety: as each part says; a connectedSidecar is started by one thread.
#pragma once

#include "launcher.h"
#include "test_bridge.h"
#include "test_files.h"

#include <string>
#include <utility>

namespace bridgekit {

// A fresh shared folder and a test bridge, and the sidecar started against
// them. Members in this order: the sidecar stops before its folder goes.
struct connectedSidecar {
  // Starts launch (its shared folder is folder unless it names one) and
  // waits until the sidecar is connected and has announced itself.
  bool start(sidecarLaunch launch, Millis timeout = defaultTimeout) {
    if (launch.sharedFolder.empty()) launch.sharedFolder = folder.path();
    return bridge.startSidecar(launch) && bridge.waitConnected(timeout);
  }
  // The program at binary, as it starts by default.
  bool start(std::string binary) {
    sidecarLaunch launch;
    launch.binary = std::move(binary);
    return start(std::move(launch));
  }

  tempDir folder;
  testBridge bridge;
};

}  // namespace bridgekit
