/* Basic types and the export marker shared by every exported header. */
#ifndef IOT_TYPES_H
#define IOT_TYPES_H

#include <stdint.h>

#ifndef IOT_API
#define IOT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define IOT_EXTERN_C_BEGIN extern "C" {
#define IOT_EXTERN_C_END }
#else
#define IOT_EXTERN_C_BEGIN
#define IOT_EXTERN_C_END
#endif

typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef int64_t int64;

#endif
