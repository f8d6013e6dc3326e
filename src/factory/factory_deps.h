/* What the factory port reads from other subsystems whose headers do not
 * declare it. */
#ifndef FACTORY_DEPS_H
#define FACTORY_DEPS_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* BLE-MCU link: 1 once start-up has completed ("app_init_success") */
int get_app_init_success(void);

/* positioning: the factory-mode flag, the position record and the satellite count */
int get_factory_mode(void);
void set_factory_mode(int mode);
struct gps_info_t;
int iot_get_gps_info(struct gps_info_t *record);
int iot_get_gps_snr_num(int threshold);

IOT_EXTERN_C_END
#endif
