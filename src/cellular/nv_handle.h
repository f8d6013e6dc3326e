/* Modem NV self-check: NV items, EFS files and data contexts read and, when
 * they show another value, rewritten through the AT port once per start. */
#ifndef NV_HANDLE_H
#define NV_HANDLE_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* Starts the check thread (nv_check_loop). 1 when it was started. */
IOT_API int check_default_nv(void);
IOT_API void *nv_check_loop(void *arg);

/* 2 value already right, 1 value written, 0 no usable answer. */
IOT_API int check_nvburs(void);
IOT_API int check_cgdcont(void);
IOT_API int check_gps_ldm(void);
IOT_API int check_ps(void);
IOT_API int check_data_qos(void);
IOT_API int disable_ims(void);
IOT_API int enable_ps(void);
IOT_API int enable_data_qos(void);
IOT_API int enable_ims(void);

/* 1 or 0 from the modem's calibration and PCBA test items. */
IOT_API int check_lte_calibration(void);
IOT_API int check_PCBA_test1(void);
IOT_API int check_PCBA_test2(void);

/* Generic NV item / EFS file: read, and write the value when another one is shown. */
IOT_API void check_nv_common(const char *item, const char *value);
IOT_API void check_efs_common(const char *path, const char *value);

IOT_EXTERN_C_END

#endif
