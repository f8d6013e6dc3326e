// Simulated IMU: the sysfs tree of the accelerometer and gyroscope input
// devices under a sandbox root, with samples written from a script at 10 Hz
// (see docs/imu-sim.md).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace imusim {

enum class Family { Mi220, Icm42607 };
enum class Scenario { Still, Moved, Tipped };

// Faults, each on or off at run time.
enum Fault : unsigned {
  kUnreadable = 1u << 0,  // acc_value is a directory
  kUnwritable = 1u << 1,  // enable and acc_range are directories
  kGarbage = 1u << 2,     // acc_value holds no number
  kTwoNumbers = 1u << 3,  // acc_value holds two numbers
  kOutsideInt = 1u << 4,  // acc_value holds a number outside int
  kZero = 1u << 5,        // x = z = 0
  kNoGyro = 1u << 6,      // gyro_value is gone
};

struct Attitude {
  double pitch = 0, roll = 0;  // degrees
  double pitch_rate = 0;       // degrees per second
};

struct Options {
  std::string root;
  Family family = Family::Mi220;
  int accel_dev = 1;
  int gyro_dev = 2;
  bool gyro = true;  // false: no gyroscope node at all
  Scenario scenario = Scenario::Still;
  uint32_t seed = 1;
  int period_ms = 100;
};

// The attitude the scenario gives t seconds after it began (noise not included).
Attitude scenario_attitude(Scenario s, double t);
bool parse_scenario(const std::string &name, Scenario *out);
const char *scenario_name(Scenario s);
bool parse_fault(const std::string &name, unsigned *out);

class ImuSim {
 public:
  explicit ImuSim(Options o);
  ~ImuSim();
  // Builds the tree afresh (both devices, unrelated ones, the codec power file).
  bool build(std::string *err);
  // build(), then the 10 Hz writer thread.
  bool start(std::string *err);
  void stop();
  // Writes the sample of time t (seconds into the scenario): tests step it by hand.
  void write_sample(double t);
  // "status" | "scenario still|moved|tipped" | "fault NAME on|off" | "faults off"
  std::string command(const std::string &line);
  std::string node(int dev) const;  // <root>/sys/devices/virtual/input/input<dev>
  Scenario scenario() const;

 private:
  void run();
  void apply_faults(unsigned before, unsigned now);
  void put(const std::string &path, const std::string &text);  // written aside, renamed
  int range_code(int dev, const char *attr) const;

  Options o_;
  mutable std::mutex mu_;
  Scenario scenario_;
  unsigned faults_ = 0;
  double scenario_start_ = 0;  // seconds, steady clock
  std::mt19937 rng_;
  std::atomic<bool> stop_{false};
  std::thread th_;
  uint64_t samples_ = 0;
};

}  // namespace imusim
