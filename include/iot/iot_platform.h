/* Platform hooks for the launcher and test hosts. */
#ifndef IOT_PLATFORM_H
#define IOT_PLATFORM_H

#define IOT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the sandbox root under which every absolute path of the service lives
 * (host backend). Must be called before call_iotmain. "/" on the module. */
IOT_API int iot_platform_set_root(const char *root);
IOT_API const char *iot_platform_root(void);
/* 1 when the host backend is built in (restart, clock, tools only recorded). */
IOT_API int iot_platform_is_host(void);
/* Host backend only: divides the service's waits by factor (tools and tests). */
IOT_API int iot_platform_set_time_scale(double factor);
/* Host backend: expires every armed timer of the service now and returns once
 * their callbacks have run; gives how many fired (0 on the module). */
IOT_API int iot_platform_fire_timers(void);

/* Exit statuses of a simulated restart and power-off, for the launcher. */
#define IOT_EXIT_RESTART 75
#define IOT_EXIT_POWEROFF 76

#ifdef __cplusplus
}
#endif
#endif
