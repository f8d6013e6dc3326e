/*
 * Writes fake accelerometer and gyroscope samples into plain files laid out like Linux input
 * devices in sysfs. start() builds the tree, then a writer thread turns the time since the
 * scenario began into an attitude, adds noise, scales it by the range code read back from the tree
 * and replaces the value files. command() changes the scenario or the fault bits from another
 * thread. The mutex covers those, the random generator, the sample count and the sample files, so
 * a fault never changes halfway through a sample.
 */
#include "imu/imu_sim.h"

#include "common/control.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace imusim {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Indexed by the code in acc_range: at code 0 one g reads 16384, at code 3 it reads 2048.
constexpr int kAccLsbPerG[] = {16384, 8192, 4096, 2048};
// Indexed by the code in gyro_range. The scale doubles with each code, so code 0 covers the widest
// range: 32768 / 16.384 = 2000 degrees per second.
constexpr double kGyroLsbPerDps[] = {16.384, 32.768, 65.536, 131.072, 262.144};

// Tipped: level 2 s, over to 85 degrees in 0.3 s, lying 3 s, lifted back over 4 s.
constexpr double kTipRest = 2.0, kTipFall = 0.3, kTipLie = 3.0, kTipLift = 4.0, kTipAngle = 85.0;

// The steady clock keeps scenario time from jumping when the wall clock is set.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns false when the path cannot be opened, for example because a fault has made it a
// directory.
bool write_plain(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return bool(f);
}

// A missing or unreadable file gives an empty string, which range_code() takes as code 0.
std::string read_plain(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A file becomes a directory (unreadable and unwritable, even for root), or back.
void make_dir_fault(const std::string &path, bool on, const std::string &restore) {
  std::error_code ec;
  if (on) {
    // The inner directory keeps the path non-empty, so neither a plain rmdir nor a rename over it
    // can clear the fault.
    fs::remove_all(path, ec);
    fs::create_directories(path + "/blocked", ec);
  } else if (fs::is_directory(path, ec)) {
    // Reached only if the path is a directory now, so switching a fault off leaves an ordinary
    // file as it is.
    fs::remove_all(path, ec);
    write_plain(path, restore);
  }
}

}  // namespace

// A pure function of its arguments, so a given time always has the same attitude. Roll stays 0 in
// these scenarios; write_sample() adds the noise.
Attitude scenario_attitude(Scenario s, double t) {
  Attitude a;
  switch (s) {
    case Scenario::Still:
      break;
    case Scenario::Moved: {
      // Pushed back and forth: a 6 degree pitch swing with a 2 s period.
      const double w = 2 * kPi / 2.0;
      a.pitch = 6.0 * std::sin(w * t);
      // The derivative of the pitch above, so the two sensors agree. With w = pi the rate peaks at
      // about 18.8 degrees per second as the pitch passes level.
      a.pitch_rate = 6.0 * w * std::cos(w * t);  // degrees per second
      break;
    }
    case Scenario::Tipped: {
      const double cycle = kTipRest + kTipFall + kTipLie + kTipLift;
      // The cycle repeats every 9.3 s. At t = 2.15 u becomes 0.15 after the rest is taken off,
      // halfway through the fall: pitch 42.5, rate about 283 degrees per second.
      double u = std::fmod(t, cycle);
      if (u < kTipRest) break;
      u -= kTipRest;
      if (u < kTipFall) {
        a.pitch = kTipAngle * u / kTipFall;
        a.pitch_rate = kTipAngle / kTipFall;
      } else if ((u -= kTipFall) < kTipLie) {
        a.pitch = kTipAngle;
      } else {
        // The failed test above has already taken kTipFall off u, so only the lying time is left
        // to subtract. At t = 7.3 u ends as 2.0, which gives pitch 42.5 and rate -21.25.
        u -= kTipLie;
        a.pitch = kTipAngle * (1.0 - u / kTipLift);
        a.pitch_rate = -kTipAngle / kTipLift;
      }
      break;
    }
  }
  return a;
}

// On an unknown name *out keeps its value.
bool parse_scenario(const std::string &name, Scenario *out) {
  if (name == "still") *out = Scenario::Still;
  else if (name == "moved") *out = Scenario::Moved;
  else if (name == "tipped") *out = Scenario::Tipped;
  else return false;
  return true;
}

const char *scenario_name(Scenario s) {
  switch (s) {
    case Scenario::Moved: return "moved";
    case Scenario::Tipped: return "tipped";
    default: return "still";
  }
}

bool parse_fault(const std::string &name, unsigned *out) {
  static const std::pair<const char *, unsigned> kNames[] = {
      {"unreadable", kUnreadable}, {"unwritable", kUnwritable}, {"garbage", kGarbage}, {"two", kTwoNumbers},
      {"outside", kOutsideInt},    {"zero", kZero},             {"nogyro", kNoGyro}};
  for (const auto &n : kNames)
    if (name == n.first) {
      *out = n.second;
      return true;
    }
  return false;
}

// o is moved from first, so the other members must read o_, which has to stay declared ahead of
// them in the class.
ImuSim::ImuSim(Options o) : o_(std::move(o)), scenario_(o_.scenario), rng_(o_.seed) {}

// Destroying a joinable std::thread ends the process, so the writer is joined here.
ImuSim::~ImuSim() { stop(); }

std::string ImuSim::node(int dev) const {
  return o_.root + "/sys/devices/virtual/input/input" + std::to_string(dev);
}

Scenario ImuSim::scenario() const {
  std::lock_guard<std::mutex> g(mu_);
  return scenario_;
}

bool ImuSim::build(std::string *err) {
  // Only ever below the sandbox root the caller gave.
  if (o_.root.empty() || fs::weakly_canonical(o_.root) == fs::path("/")) {
    if (err) *err = "a sandbox root other than / is required";
    return false;
  }
  std::error_code ec;
  // Clears all four inputs, so a device number used by an earlier run leaves no stale node behind.
  for (int i = 0; i < 4; ++i) fs::remove_all(node(i), ec);
  const bool mi = o_.family == Family::Mi220;
  struct Dev {
    int n;
    std::vector<std::pair<const char *, std::string>> attrs;
  };
  std::vector<Dev> devs;
  devs.push_back({o_.accel_dev,
                  {{"name", mi ? "mi220_accel\n" : "icm42607_accel\n"},
                   {"enable", "0\n"},
                   {"acc_value", "0 0 16384\n"},
                   {"acc_range", "0\n"},
                   {"acc_odr", "8\n"},
                   {"anymot_threshold", "20\n"},
                   {"anymot_duration", "1\n"},
                   {"temperature", "0x200\n"}}});
  if (o_.gyro)
    devs.push_back({o_.gyro_dev,
                    {{"name", mi ? "mi220_gyro\n" : "icm42607_gyro\n"},
                     {"gyro_enable", "0\n"},
                     {"gyro_value", "0 0 0\n"},
                     {"gyro_range", "0\n"},
                     {"gyro_odr", "8\n"}}});
  // Unrelated devices on the numbers left free.
  const char *others[] = {"gpio-keys\n", "qpnp_pon\n", "touch_dummy\n", "hall_sensor\n"};
  // With the accelerometer on 1 and the gyroscope on 2, inputs 0 and 3 get the first two names.
  // Without a gyroscope its number is filled too.
  for (int i = 0, k = 0; i < 4; ++i)
    if (i != o_.accel_dev && (!o_.gyro || i != o_.gyro_dev)) devs.push_back({i, {{"name", others[k++]}, {"uevent", "\n"}}});
  for (const Dev &d : devs) {
    std::string dir = node(d.n);
    fs::create_directories(dir, ec);
    for (const auto &a : d.attrs)
      if (!write_plain(dir + "/" + a.first, a.second)) {
        if (err) *err = "cannot write " + dir + "/" + a.first;
        return false;
      }
  }
  std::string codec = o_.root + "/sys/bus/i2c/drivers/bmi160";
  fs::create_directories(codec, ec);
  if (!write_plain(codec + "/codec_power", "0\n")) {
    if (err) *err = "cannot write " + codec + "/codec_power";
    return false;
  }
  std::lock_guard<std::mutex> g(mu_);
  unsigned f = faults_;
  faults_ = 0;
  // The new tree carries no faults yet, so the old mask is given as 0 and every fault that was set
  // is applied again. Faults thus survive a rebuild, while the scenario starts over.
  apply_faults(0, f);
  faults_ = f;
  scenario_start_ = now_s();
  return true;
}

bool ImuSim::start(std::string *err) {
  // Already running: a second start would replace a joinable thread (and end
  // the process) and rebuild the tree under the running writer.
  if (th_.joinable()) return true;
  if (!build(err)) return false;
  stop_ = false;
  th_ = std::thread([this] { run(); });
  return true;
}

void ImuSim::stop() {
  // The writer looks at the flag once per round, so the join can take about one period.
  stop_ = true;
  if (th_.joinable()) th_.join();
}

void ImuSim::run() {
  while (!stop_.load()) {
    double t;
    {
      std::lock_guard<std::mutex> g(mu_);
      // The lock is dropped before write_sample(), which takes the same non-recursive mutex
      // itself.
      t = now_s() - scenario_start_;
    }
    write_sample(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(o_.period_ms));
  }
}

void ImuSim::put(const std::string &path, const std::string &text) {
  // Replaced whole: a reader sees the old sample or the new one, never half.
  std::string tmp = path + ".new";
  if (write_plain(tmp, text)) {
    std::error_code ec;
    fs::rename(tmp, path, ec);
  }
}

// Read back for each sample, so a range written by the program under test takes effect on the next
// one.
int ImuSim::range_code(int dev, const char *attr) const {
  std::string t = read_plain(node(dev) + "/" + attr);
  return t.empty() ? 0 : atoi(t.c_str());
}

void ImuSim::write_sample(double t) {
  std::lock_guard<std::mutex> g(mu_);
  Attitude a = scenario_attitude(scenario_, t);
  std::uniform_real_distribution<double> noise(-0.2, 0.2);
  double pitch = a.pitch + noise(rng_), roll = a.roll + noise(rng_);
  ++samples_;
  const std::string acc = node(o_.accel_dev) + "/acc_value";
  // acc_value is a directory during this fault and a rename onto it would fail. The sample still
  // counts.
  if (!(faults_ & kUnreadable)) {
    int code = range_code(o_.accel_dev, "acc_range");
    double lsb = code >= 0 && code < 4 ? kAccLsbPerG[code] : kAccLsbPerG[0];
    double p = pitch * kPi / 180, r = roll * kPi / 180;
    // Gravity split over the axes. Without noise, pitch 85 at code 0 gives x = 16322 and z = 1428;
    // level gives 0 0 16384.
    long x = std::lround(std::sin(p) * std::cos(r) * lsb);
    long y = std::lround(-std::sin(r) * lsb);
    long z = std::lround(std::cos(p) * std::cos(r) * lsb);
    char buf[96];
    // When several of these faults are on, the first in this chain wins: garbage hides two,
    // outside and zero.
    if (faults_ & kGarbage) snprintf(buf, sizeof buf, "#%%?x-- zz\n");
    else if (faults_ & kTwoNumbers) snprintf(buf, sizeof buf, "%ld %ld\n", x, y);
    else if (faults_ & kOutsideInt) snprintf(buf, sizeof buf, "3000000000 %ld %ld\n", y, z);
    else if (faults_ & kZero) snprintf(buf, sizeof buf, "0 %ld 0\n", y);
    else snprintf(buf, sizeof buf, "%ld %ld %ld\n", x, y, z);
    put(acc, buf);
  }
  if (o_.gyro && !(faults_ & kNoGyro)) {
    int code = range_code(o_.gyro_dev, "gyro_range");
    double lsb = code >= 0 && code < 5 ? kGyroLsbPerDps[code] : kGyroLsbPerDps[0];
    // The unit filters pitch with the x rate.
    double gx = a.pitch_rate + noise(rng_) * 0.5;
    char buf[96];
    snprintf(buf, sizeof buf, "%ld %ld %ld\n", std::lround(gx * lsb), 0L, 0L);
    put(node(o_.gyro_dev) + "/gyro_value", buf);
  }
}

// Changes files only for bits that differ: from 0x21 to 0x20 just acc_value is restored. Call it
// with mu_ held and before faults_ is updated. The faults that merely alter the text need nothing
// here, as write_sample() tests their bits.
void ImuSim::apply_faults(unsigned before, unsigned now) {
  unsigned changed = before ^ now;
  if (changed & kUnreadable) make_dir_fault(node(o_.accel_dev) + "/acc_value", now & kUnreadable, "0 0 16384\n");
  if (changed & kUnwritable) {
    make_dir_fault(node(o_.accel_dev) + "/enable", now & kUnwritable, "1\n");
    make_dir_fault(node(o_.accel_dev) + "/acc_range", now & kUnwritable, "0\n");
  }
  if ((changed & kNoGyro) && o_.gyro) {
    std::error_code ec;
    // Nothing is restored when the fault ends, because the next sample creates gyro_value again.
    if (now & kNoGyro) fs::remove(node(o_.gyro_dev) + "/gyro_value", ec);
  }
}

std::string ImuSim::command(const std::string &line) {
  std::istringstream in(line);
  std::string verb, a, b;
  in >> verb >> a >> b;
  if (verb == "status") {
    std::lock_guard<std::mutex> g(mu_);
    char buf[160];
    snprintf(buf, sizeof buf, "ok scenario %s faults 0x%x samples %llu accel input%d gyro %s", scenario_name(scenario_),
             faults_, static_cast<unsigned long long>(samples_), o_.accel_dev,
             o_.gyro ? ("input" + std::to_string(o_.gyro_dev)).c_str() : "none");
    return buf;
  }
  if (verb == "scenario") {
    Scenario s;
    if (!parse_scenario(a, &s)) return "error: scenario still|moved|tipped";
    std::lock_guard<std::mutex> g(mu_);
    scenario_ = s;
    // Naming the current scenario again also restarts it from time 0.
    scenario_start_ = now_s();
    return "ok scenario " + a;
  }
  if (verb == "faults" && a == "off") {
    std::lock_guard<std::mutex> g(mu_);
    apply_faults(faults_, 0);
    faults_ = 0;
    return "ok faults off";
  }
  if (verb == "fault") {
    unsigned f = 0;
    if (!parse_fault(a, &f) || (b != "on" && b != "off"))
      return "error: fault unreadable|unwritable|garbage|two|outside|zero|nogyro on|off";
    std::lock_guard<std::mutex> g(mu_);
    // Faults add up: with 0x1 set, "zero on" gives 0x21, and "zero off" goes back to 0x1.
    unsigned next = b == "on" ? (faults_ | f) : (faults_ & ~f);
    apply_faults(faults_, next);
    faults_ = next;
    return "ok fault " + a + " " + b;
  }
  if (verb == "help")
    return "ok commands: status | scenario still|moved|tipped"
           " | fault unreadable|unwritable|garbage|two|outside|zero|nogyro on|off | faults off | help (docs/imu-sim.md)";
  return simcommon::unknown_command(line);
}

}  // namespace imusim
