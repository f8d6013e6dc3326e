/* The module's platform API layer: log hook, WWAN data calls, network, SIM
 * and device information. */
#ifndef IOT_KS_COMMON_API_H
#define IOT_KS_COMMON_API_H

#include "iot/ks_device.h"
#include "iot/ks_log.h"
#include "iot/ks_network.h"
#include "iot/ks_sim.h"
#include "iot/ks_wwan.h"

#endif
