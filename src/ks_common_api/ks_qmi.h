/* The platform API layer's own code around the modem service libraries:
 * once-only QMI clients per service, the NAS registration watch, the WWAN
 * profile table and its data-call event callback. */
#ifndef IOT_KS_QMI_H
#define IOT_KS_QMI_H

#include "iot/ks_common_api.h"
#include "qmi/dsi.h"
#include "qmi/qmi_client.h"
#include "qmi/qmi_msgs.h"

IOT_EXTERN_C_BEGIN

/* 0 when the client exists (made now or before), -1 on failure. */
IOT_API int ks_qmi_dms_client_init(void);
IOT_API int ks_qmi_nas_client_init(void);
IOT_API int ks_qmi_uim_client_init(void);
IOT_API int ks_qmi_wds_client_init(void);
IOT_API qmi_client_type get_qmi_dms_svc_client(void);
IOT_API qmi_client_type get_qmi_nas_svc_client(void);
IOT_API qmi_client_type get_qmi_uim_svc_client(void);
IOT_API qmi_client_type get_qmi_wds_svc_client(void);

IOT_API void qmi_nas_set_regstate_hander(KS_NW_RegStateHandlerFunc_t handler);
IOT_API void unsolicited_system_change_ind(qmi_client_type user_handle, unsigned int msg_id, void *ind_buf,
                                           unsigned int ind_buf_len, void *ind_cb_data);
IOT_API void dms_sys_up_handler(qmi_client_type user_handle, qmi_idl_service_object_type service_obj,
                                qmi_client_notify_event_type service_event, void *notify_cb_data);

/* Reconciles the modem's stored profiles 1-8 once per process: 0 or -1. */
IOT_API int ks_qmi_wds_profile_init(void);
/* Sets up the data-call handle of a profile at its first use: 0 or -1. */
IOT_API int ks_dsi_srvc_hndl_init(int profileId);
IOT_API void ks_dsi_net_ev_cb(dsi_hndl_t hndl, void *user_data, dsi_net_evt_t evt, dsi_evt_payload_t *payload_ptr);

IOT_EXTERN_C_END

#endif
