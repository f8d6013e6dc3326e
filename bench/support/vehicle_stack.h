// The unit's cloud session, receive thread and vehicle link in-process, with
// mosquitto on loopback and the simulated vehicle paced at 38400 baud on a
// pseudo-terminal: the stack of the round-trip benchmarks.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/broker.h"
#include "vehicle/vehicle_sim.h"

namespace benchsupport {

extern const std::string kImei;
// Request waits of the vehicle link that ran out (a lost reply, retried 2 s later).
extern std::atomic<int> g_waits_out;

double pct(std::vector<double> v, double q);

struct VehicleStack {
  std::unique_ptr<testsupport::Broker> broker;
  std::unique_ptr<vehiclesim::VehicleSim> sim;
  std::string root;
  std::string error;  // empty once everything is up and the unit is connected

  explicit VehicleStack(const char *name);
  ~VehicleStack();
};

}  // namespace benchsupport
