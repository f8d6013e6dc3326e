/* Device identity API of the module's platform layer. Every value is copied
 * into the caller's buffer, terminated and cut to its length.
 * Results: 0 success, -1 failure. */
#ifndef IOT_KS_DEVICE_H
#define IOT_KS_DEVICE_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

IOT_API int KS_DEV_GetImei(char *imei, int imeiLen);
IOT_API int KS_DEV_GetMeid(char *meid, int meidLen);
IOT_API int KS_DEV_GetEsn(char *esn, int esnLen);
IOT_API int KS_DEV_GetFirmwareVersion(char *version, int versionLen);
IOT_API int KS_DEV_GetDeviceModel(char *model, int modelLen);
IOT_API int KS_DEV_GetManufacturer(char *mfr, int mfrLen);
IOT_API int KS_DEV_GetHardwareVersion(char *version, int versionLen);

IOT_EXTERN_C_END

#endif
