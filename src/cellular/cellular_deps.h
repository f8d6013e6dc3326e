/* What the cellular module calls in other subsystems whose headers do not
 * declare it. */
#ifndef CELLULAR_DEPS_H
#define CELLULAR_DEPS_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* positioning: 1 while the factory tester drives the unit */
int get_factory_mode(void);

IOT_EXTERN_C_END
#endif
