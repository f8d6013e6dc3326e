/* Service log (mlog, "IOT-") and SDK log (keste_log, "SDK-"): day/hour files
 * under /iot/log or the console, and the log-store maintenance. */
#ifndef IOT_LOG_H
#define IOT_LOG_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

IOT_API void mLogInit(int level, int type);
IOT_API void iot_log_init(int level, int type);
IOT_API int get_loglevel(void);
IOT_API int set_loglevel(void);
IOT_API int mlog(unsigned level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
IOT_API int keste_log(unsigned level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
IOT_API int mlogHex(unsigned level, const uint8 *data, int len);
IOT_API int keste_logHex(unsigned level, const uint8 *data, int len);
IOT_API int dmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
IOT_API int display_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
IOT_API void dhex(const char *title, const uint8 *data, int len);
IOT_API void display_hex(const char *title, const uint8 *data, int len);
/* Day-directory path ("/iot/log/YYYYMMDD") and bare date ("YYYYMMDD"); buf holds
 * at least IOT_LOG_DIR_LEN / IOT_LOG_DATE_LEN bytes. Return the text length, 0 on failure. */
#define IOT_LOG_DIR_LEN 32
#define IOT_LOG_DATE_LEN 9
IOT_API int iot_get_day_dir(char *buf, int days);
IOT_API int get_day_dir(char *buf, int days);
IOT_API int iot_get_day_date(char *buf, int days);
/* Creates every missing directory (mode 0755) of a path of at most 511 characters;
 * 1 when the whole path is a directory afterwards, else 0. */
IOT_API int iot_mkdirs(const char *path);
IOT_API int mkdirs(const char *path);
IOT_API int remove_files(const char *root, const char *name);
IOT_API int clean_dir_log(void);
IOT_API int force_clean_log(void);
IOT_API int check_disk_statfs(void);
IOT_API int check_root_disk(void);
IOT_API int iot_dir_compresse(const char *dir, const char *zip_path);
IOT_API int iot_file_compresse(const char *file, char *zip_name);
IOT_API int rq215_dir_zip_compresse(const char *dir, const char *zip_path);
IOT_API int rq215_file_zip_compresse(const char *file, char *zip_name);
IOT_API int iot_zip_file_decompresse(const char *archive, const char *target);
IOT_API int compresse_test(void);

IOT_EXTERN_C_END

#define MLOG_ERROR 0
#define MLOG_DEBUG 1
#define MLOG_TRACE 2

#endif
