// What the vehicle link reads from other subsystems, reached through one
// table so tests can set the mode flags and values without those subsystems.
#pragma once

#include "iot/iot_types.h"

struct gps_info_t;

namespace periph {

struct Env {
  int (*ota_mode)(void);
  int (*factory_mode)(void);
  uint8 *(*lte_csq)(uint8 *out);
  int (*gps_info)(struct gps_info_t *record);
};

Env env();
void set_env(const Env &e);  // tests; the service keeps the defaults
void reset_env();

}  // namespace periph
