// What the modules ask of one another about the unit: who it is, the cell, the
// position, the IMU, the modes it runs in, the vehicle, the settings, the
// clock and the restart or power-off of the whole unit. Each is a small interface; start-up wires the real ones, and a test
// installs one fake per provider instead of one table per consumer.
#pragma once

#include <cstdint>

#include "core/slot.h"
#include "iot/iotsdk.h"

struct gps_info_t;
struct mc_info_t;
struct battery_info_t;

namespace providers {

class Identity {
 public:
  virtual ~Identity() = default;
  virtual int imei(char *dst) = 0;        // 32 bytes; the text length, 0 when unreadable
  virtual int iccid(char *dst) = 0;       // 32 bytes; the text length, 0 when unreadable
  virtual int modem_info(char *out) = 0;  // the serial number text in its first 32 bytes
};

class Cell {
 public:
  virtual ~Cell() = default;
  virtual int cellinfo(int *mcc, int *mnc, int *cell_id, int *lac_id, int *rssi) = 0;
  virtual uint8_t csq() = 0;  // the CSQ byte last read
  virtual int online() = 0;   // 1 when connected and subscribed
};

class Position {
 public:
  virtual ~Position() = default;
  virtual int record(gps_info_t *out) = 0;     // the 80-byte record; 1 with a fix
  virtual int snr_count(int threshold) = 0;    // satellites heard above threshold
};

class Imu {
 public:
  virtual ~Imu() = default;
  virtual int gsensor(gsensor_info_t *out) = 0;      // 1 with a reading
  virtual int gyroscope(gyroscope_info_t *out) = 0;  // 1 with a reading
  virtual int moved() = 0;                           // the movement flag sensing raises
  virtual void clear_moved() = 0;
  virtual uint8_t take_alarm() = 0;               // the alarms raised, cleared in the same step
  virtual void restore_alarm(uint8_t bits) = 0;  // gives back bits of a report that did not leave
};

class Modes {
 public:
  virtual ~Modes() = default;
  virtual int ota() = 0;        // a firmware update holds the links
  virtual int factory() = 0;    // the factory tester drives the unit
  virtual int app_ready() = 0;  // start-up has completed
};

// The vehicle as its link last saw it: state and the report records.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual int bike_on() = 0;
  virtual int motor_locked() = 0;
  virtual int main_battery() = 0;  // 1 while the unit runs on the main battery
  virtual void mc_info(mc_info_t *out) = 0;
  virtual uint8_t bits_field8() = 0;
  virtual void battery_info(battery_info_t *out) = 0;
  virtual int error_code(int16_t *out) = 0;
  virtual uint16_t backup_voltage() = 0;              // the BLE MCU's backup battery
  virtual int motor_info(uint8_t *buf) = 0;           // 106 bytes laid out like mc_info
  virtual int display_info(uint8_t *buf) = 0;         // 54 bytes
  virtual int gd_info(uint8_t *buf) = 0;              // 4 bytes
  virtual int ble_info(uint8_t *buf) = 0;             // 15 bytes, the version at 5
  virtual int battery_response(int index, uint8_t *record) = 0;  // index 0..2; bytes 7..83
  // The vehicle's power: 1 on, 0 off, -1 unknown (a fake that does not say).
  virtual int power() { return -1; }
};

// What an update does to the vehicle link around a flash: the key line the
// BLE MCU holds, and the vehicle polls paused and resumed.
class VehicleLink {
 public:
  virtual ~VehicleLink() = default;
  virtual int set_key_line(int on) = 0;
  virtual void pause_polls() = 0;
  virtual void resume_polls() = 0;
  // Switches the vehicle's power; 1 when confirmed (a fake that does not switch: 0).
  virtual int set_power(int /*on*/) { return 0; }
};

class Settings {
 public:
  virtual ~Settings() = default;
  virtual int working_mode() = 0;  // the activation state
  virtual int test_mode() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t mono_ms() = 0;
};

// The cloud session as the modem side needs it: its state for the online
// status, and its end when the data call goes.
class Session {
 public:
  virtual ~Session() = default;
  virtual int connected() = 0;
  virtual int subscribed() = 0;
  virtual void end() = 0;
};

// What a command may do to the whole unit.
class System {
 public:
  virtual ~System() = default;
  virtual void restart() = 0;
  virtual void poweroff() = 0;
  virtual int set_net_led() = 0;  // the network LED on
};

// The provider in force: the installed one, else the real one. install(nullptr)
// puts the real one back. Installing is for start-up and tests; the fake must
// outlive every call made through it.
Identity &identity();
Cell &cell();
Position &position();
Imu &imu();
Modes &modes();
Vehicle &vehicle();
VehicleLink &vehicle_link();
Settings &settings();
Clock &clock();
System &unit_actions();  // restart, power-off, network LED
Session &session();
void install(Identity *p);
void install(Cell *p);
void install(Position *p);
void install(Imu *p);
void install(Modes *p);
void install(Vehicle *p);
void install(VehicleLink *p);
void install(Settings *p);
void install(Clock *p);
void install(System *p);
void install(Session *p);

// Installs p for its own lifetime (tests).
template <class P>
class Installed {
 public:
  explicit Installed(P *p) { install(p); }
  ~Installed() { install(static_cast<P *>(nullptr)); }
  Installed(const Installed &) = delete;
  Installed &operator=(const Installed &) = delete;
};

}  // namespace providers

// One slot per provider; the real one lives in the same file so a module links
// only the owners of the providers it uses.
#define IOT_PROVIDER_SLOT(Type, accessor, Real)                   \
  namespace providers {                                           \
  namespace {                                                     \
  constinit core::Immortal<Real> g_real_##accessor;               \
  core::Slot<Type> g_##accessor{g_real_##accessor.value};         \
  }                                                               \
  Type &accessor() { return g_##accessor.get(); }                 \
  void install(Type *p) { g_##accessor.install(p); }              \
  }
