/* Our stand-in for the modem's QMI client framework on a PC: the client
 * functions and service objects the platform API layer calls, with the same
 * names, arguments and results. Requests travel to the simulated modem over
 * the line protocol of modem_wire.h; the message structures are our own
 * (qmi_msgs.h) and hold the fields the service relies on. */
#ifndef IOT_VENDOR_QMI_CLIENT_H
#define IOT_VENDOR_QMI_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmi_client_struct *qmi_client_type;
typedef const struct qmi_idl_service_object *qmi_idl_service_object_type;
typedef int qmi_client_error_type;

/* Opaque room the real framework uses for its signal; unused here. */
typedef struct {
  int ext_signal;
  int sig;
  int timed_out;
} qmi_client_os_params;

typedef enum {
  QMI_IDL_REQUEST = 0,
  QMI_IDL_RESPONSE = 1,
  QMI_IDL_INDICATION = 2
} qmi_idl_type_of_message_type;

typedef enum {
  QMI_CLIENT_SERVICE_COUNT_INC = 0, /* service came up */
  QMI_CLIENT_SERVICE_COUNT_DEC = 1  /* service went away */
} qmi_client_notify_event_type;

/* Results of the client functions. */
#define QMI_NO_ERR 0
#define QMI_INTERNAL_ERR (-1)
#define QMI_SERVICE_ERR (-2)
#define QMI_TIMEOUT_ERR (-3)
#define QMI_EXTENDED_ERR (-4)
#define QMI_PORT_NOT_OPEN_ERR (-5)
#define QMI_CLIENT_TRANSPORT_ERR (-16)
#define QMI_CLIENT_PARAM_ERR (-17)
#define QMI_CLIENT_INVALID_CLNT (-18)

#define QMI_CLIENT_INSTANCE_ANY 0xFFFF

typedef void (*qmi_client_ind_cb)(qmi_client_type user_handle, unsigned int msg_id, void *ind_buf,
                                  unsigned int ind_buf_len, void *ind_cb_data);
typedef void (*qmi_client_error_cb)(qmi_client_type user_handle, qmi_client_error_type error,
                                    void *err_cb_data);
typedef void (*qmi_client_notify_cb)(qmi_client_type user_handle, qmi_idl_service_object_type service_obj,
                                     qmi_client_notify_event_type service_event, void *notify_cb_data);

/* IDL versions this stand-in serves (a client built against a newer minor
 * version, another major version or another library version gets no object). */
#define DMS_IDL_MAJOR_VERS 1
#define DMS_IDL_MINOR_VERS 57
#define NAS_IDL_MAJOR_VERS 1
#define NAS_IDL_MINOR_VERS 158
#define UIM_IDL_MAJOR_VERS 1
#define UIM_IDL_MINOR_VERS 54
#define WDS_IDL_MAJOR_VERS 1
#define WDS_IDL_MINOR_VERS 110
#define QMI_IDL_LIB_VERSION 6

qmi_idl_service_object_type dms_get_service_object_internal_v01(int32_t idl_maj_version, int32_t idl_min_version,
                                                                int32_t library_version);
qmi_idl_service_object_type nas_get_service_object_internal_v01(int32_t idl_maj_version, int32_t idl_min_version,
                                                                int32_t library_version);
qmi_idl_service_object_type uim_get_service_object_internal_v01(int32_t idl_maj_version, int32_t idl_min_version,
                                                                int32_t library_version);
qmi_idl_service_object_type wds_get_service_object_internal_v01(int32_t idl_maj_version, int32_t idl_min_version,
                                                                int32_t library_version);

qmi_client_error_type qmi_client_notifier_init(qmi_idl_service_object_type service_obj,
                                               qmi_client_os_params *os_params, qmi_client_type *user_handle);
/* timeout: seconds to wait for the modem's answer while opening the client. */
qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type service_obj, int instance_id,
                                               qmi_client_ind_cb ind_cb, void *ind_cb_data,
                                               qmi_client_os_params *os_params, unsigned int timeout,
                                               qmi_client_type *user_handle);
qmi_client_error_type qmi_client_register_error_cb(qmi_client_type user_handle, qmi_client_error_cb err_cb,
                                                   void *err_cb_data);
qmi_client_error_type qmi_client_register_notify_cb(qmi_client_type user_handle, qmi_client_notify_cb notify_cb,
                                                    void *notify_cb_data);
/* req_len / resp_len must be the sizes of the message's structures (an empty
 * request may pass NULL and 0). The response is cleared before it is filled. */
qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type user_handle, unsigned int msg_id, void *req_c_struct,
                                               unsigned int req_c_struct_len, void *resp_c_struct,
                                               unsigned int resp_c_struct_len, unsigned int timeout_msecs);
qmi_client_error_type qmi_client_message_decode(qmi_client_type user_handle, qmi_idl_type_of_message_type req_resp_ind,
                                                unsigned int message_id, const void *p_src, unsigned int src_length,
                                                void *p_dst, unsigned int dst_length);
/* After it returns no callback of this client runs any more (unless it is
 * called from one of them). */
qmi_client_error_type qmi_client_release(qmi_client_type user_handle);

#ifdef __cplusplus
}
#endif

#endif
