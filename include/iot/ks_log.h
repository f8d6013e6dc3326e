/* Log hook of the module's platform API layer (ks_common_api): silent until
 * the host sets a level and a callback. */
#ifndef IOT_KS_LOG_H
#define IOT_KS_LOG_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* Cumulative level masks: a message passes when every bit of its level is set
 * in the configured level. */
typedef enum {
  KS_OL_LOG_NONE = 0,
  KS_OL_LOG_EMERGENCY = 1,
  KS_OL_LOG_ALERT = 3,
  KS_OL_LOG_CRITICAL = 7,
  KS_OL_LOG_ERROR = 15,
  KS_OL_LOG_WARNING = 31,
  KS_OL_LOG_NOTICE = 63,
  KS_OL_LOG_INFO = 127,
  KS_OL_LOG_DEBUG = 255
} KS_OL_LOG_LEVEL;

/* Receives the message level (masked with the configured one) and the
 * finished line "[file]function|line::text\n". */
typedef void (*KS_Liblog_CB)(KS_OL_LOG_LEVEL level, const char *text);

typedef struct {
  KS_OL_LOG_LEVEL level;
  KS_Liblog_CB callback;
} st_ks_lib_log;

IOT_API st_ks_lib_log *log_configure(void);
/* Stores level and callback; returns 0. */
IOT_API int KS_OL_Liblog_Level_Set(KS_OL_LOG_LEVEL level, KS_Liblog_CB callback);
IOT_API void ks_ol_log(KS_OL_LOG_LEVEL level, const char *file, const char *function, int line, const char *format,
                       ...) __attribute__((format(printf, 5, 6)));

IOT_EXTERN_C_END

#endif
