/* Service entry, start-up and supervision. */
#ifndef IOT_SVR_H
#define IOT_SVR_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

#define IOT_FIRMWARE_VERSION "RQ218.090T.v1.2.2.1.2023.11.21"

/* Entry point called by the launcher with the path of the loaded library file. Never returns. */
IOT_API void call_iotmain(const char *path);
IOT_API int opencpu_init(void);
IOT_API int opencpu_deinit(void);
IOT_API int all_init(void);
IOT_API int setup_sigsegv(void);
IOT_API void init_platform_sig(void);
IOT_API void SignalUser_Handle(int sig);
IOT_API int disable_oom_score_adj(void);
IOT_API int init_iotsdk(void);
IOT_API int init_delay(void);
IOT_API int factory_test_init(void);
IOT_API void *execute_command(const char *name);
IOT_API int get_lib_load_iotsvr_name_type(void);
IOT_API int get_init_success(void);
IOT_API int mlog_seg(int header, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* One round of the supervision loop; the loop runs it once a second. */
IOT_API void iot_supervision_cycle(int *counter);

/* Diagnostic entries (no caller inside the service). */
IOT_API int go_test(int v);
IOT_API int gotest(void);
IOT_API int test_gsensor(void);
IOT_API int test_get_gyroscope_data(void);

/* Hooks the launcher provides (the library imports them weakly). */
IOT_API void iotsvr_moving_lock_hook(int v) __attribute__((weak));
IOT_API void iotsvr_moving_unlock_hook(int v) __attribute__((weak));

IOT_EXTERN_C_END
#endif
