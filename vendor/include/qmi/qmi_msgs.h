/* Message ids and our own message structures for the QMI requests the
 * platform API layer sends (DMS, NAS, UIM, WDS). Text fields are terminated;
 * `_valid` flags tell whether the modem filled an optional field. */
#ifndef IOT_VENDOR_QMI_MSGS_H
#define IOT_VENDOR_QMI_MSGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- message ids ---- */
#define QMI_DMS_GET_DEVICE_SERIAL_NUMBERS 0x25
#define QMI_DMS_GET_SW_VERSION 0x51
/* Ids are unique only within one service: 0x20 here is also QMI_UIM_READ_TRANSPARENT, and 0x27 is
   both a UIM and a WDS request. An id therefore needs the client's service beside it. */
#define QMI_NAS_GET_SIGNAL_STRENGTH 0x20
#define QMI_NAS_GET_SERVING_SYSTEM 0x24 /* also the serving-system indication */
/* Same value as the query above, so the two names cannot both be case labels in one switch. */
#define QMI_NAS_SERVING_SYSTEM_IND 0x24
#define QMI_NAS_GET_CELL_LOCATION_INFO 0x43
#define QMI_NAS_GET_SYS_INFO 0x4D
#define QMI_UIM_READ_TRANSPARENT 0x20
#define QMI_UIM_SET_PIN_PROTECTION 0x25
#define QMI_UIM_VERIFY_PIN 0x26
#define QMI_UIM_UNBLOCK_PIN 0x27
#define QMI_UIM_CHANGE_PIN 0x28
#define QMI_UIM_GET_CARD_STATUS 0x2F
#define QMI_WDS_CREATE_PROFILE 0x27
#define QMI_WDS_MODIFY_PROFILE_SETTINGS 0x28
#define QMI_WDS_DELETE_PROFILE 0x29
#define QMI_WDS_GET_PROFILE_SETTINGS 0x2B

/* ---- response result ---- */
#define QMI_RESULT_SUCCESS 0
#define QMI_RESULT_FAILURE 1

/* The codes below are not in numeric order; look through the whole list before adding one. */
#define QMI_ERR_NONE 0
#define QMI_ERR_MALFORMED_MSG 1
#define QMI_ERR_INTERNAL 3
#define QMI_ERR_INCORRECT_PIN 12
#define QMI_ERR_NO_EFFECT 26
#define QMI_ERR_PIN_BLOCKED 35
#define QMI_ERR_PIN_PERM_BLOCKED 36
#define QMI_ERR_SIM_NOT_INITIALIZED 37
#define QMI_ERR_INVALID_ARG 48
#define QMI_ERR_DEVICE_NOT_READY 52
#define QMI_ERR_INVALID_PROFILE 41
#define QMI_ERR_SIM_FILE_NOT_FOUND 75
#define QMI_ERR_EXTENDED_INTERNAL 81
#define QMI_ERR_INCOMPATIBLE_STATE 90

/* Stands first in each response structure here, so a pointer to a response can also be read as a
   pointer to this one. Keep it first. */
typedef struct {
  uint16_t result; /* QMI_RESULT_* */
  uint16_t error;  /* QMI_ERR_* */
} qmi_response_t;

/* An empty request. */
typedef struct {
  /* Standard C has no structure without members; one byte gives the type the same size in C and
     C++. */
  uint8_t reserved;
} qmi_empty_req_t;

/* ---- DMS ---- */
#define DMS_SERIAL_LEN 33
/* Each number has its own flag, as a device may have only some of them. The arrays hold 33
   characters and the terminator. */
typedef struct {
  qmi_response_t resp;
  uint8_t esn_valid;
  char esn[DMS_SERIAL_LEN + 1];
  uint8_t imei_valid;
  char imei[DMS_SERIAL_LEN + 1];
  uint8_t meid_valid;
  char meid[DMS_SERIAL_LEN + 1];
} dms_get_device_serial_numbers_resp_t;

/* Shares its length limit with the serial numbers, so changing DMS_SERIAL_LEN resizes both
   responses. */
typedef struct {
  qmi_response_t resp;
  uint8_t sw_version_valid;
  char sw_version[DMS_SERIAL_LEN + 1];
} dms_get_sw_version_resp_t;

/* ---- NAS ---- */
/* Service status per technology. */
#define NAS_SYS_SRV_STATUS_NO_SRV 0
#define NAS_SYS_SRV_STATUS_LIMITED 1
#define NAS_SYS_SRV_STATUS_SRV 2

/* A zeroed entry would read as "no service, not roaming"; the flags tell that apart from "not
   reported". */
typedef struct {
  uint8_t srv_status_valid;
  uint8_t srv_status;
  uint8_t is_roaming_valid;
  uint8_t is_roaming; /* 1 = roaming */
} nas_tech_srv_info_t;

/* One entry per technology, each with its own flags, so several can report service at once and a
   reader has to look at each. */
typedef struct {
  qmi_response_t resp;
  nas_tech_srv_info_t cdma;
  nas_tech_srv_info_t hdr;
  nas_tech_srv_info_t gsm;
  nas_tech_srv_info_t wcdma;
  nas_tech_srv_info_t lte;
  nas_tech_srv_info_t tdscdma;
} nas_get_sys_info_resp_t;

/* Registration states. */
#define NAS_NOT_REGISTERED 0
#define NAS_REGISTERED 1
/* The numbers are not a scale: 2 is searching, not a better registration than 1. Compare for
   equality. */
#define NAS_NOT_REGISTERED_SEARCHING 2
#define NAS_REGISTRATION_DENIED 3
#define NAS_REGISTRATION_UNKNOWN 4

/* Radio interfaces. */
#define NAS_RADIO_IF_NO_SVC 0
#define NAS_RADIO_IF_CDMA_1X 1
#define NAS_RADIO_IF_CDMA_1XEVDO 2
/* The values have gaps (3, 6 and 7 are not defined here), so they do not suit a table without
   holes. */
#define NAS_RADIO_IF_GSM 4
#define NAS_RADIO_IF_UMTS 5
#define NAS_RADIO_IF_LTE 8
#define NAS_RADIO_IF_TDSCDMA 9

#define NAS_NETWORK_NAME_LEN 255
typedef struct {
  /* Both codes are plain numbers, so leading zeros are lost; mnc_includes_pcs_digit below tells
     how many digits to print. */
  uint16_t mobile_country_code;
  uint16_t mobile_network_code;
  char network_description[NAS_NETWORK_NAME_LEN + 1];
} nas_plmn_t;

/* Response of the serving-system query and the serving-system indication. */
typedef struct {
  qmi_response_t resp; /* unused in the indication */
  /* Has no flag of its own; in a response, resp.result tells whether it can be used. */
  struct {
    uint8_t registration_state; /* NAS_* registration state */
    uint8_t cs_attach_state;
    uint8_t ps_attach_state;
    uint8_t radio_if; /* NAS_RADIO_IF_* in use */
  } serving_system;
  uint8_t roaming_indicator_valid;
  uint8_t roaming_indicator; /* 1 = roaming */
  uint8_t current_plmn_valid;
  nas_plmn_t current_plmn;
  uint8_t mnc_includes_pcs_digit_valid;
  /* A network code of 1 is written "001" when this is 1 and "01" when it is 0. */
  uint8_t mnc_includes_pcs_digit; /* 1: the MNC has three digits */
} nas_serving_system_t;

/* Query and indication share one layout, so the same code can read both. */
typedef nas_serving_system_t nas_get_serving_system_resp_t;
typedef nas_serving_system_t nas_serving_system_ind_t;

/* Bits to be joined with OR: 0x01 | 0x80 = 0x81 asks for RSSI and LTE RSRP together. */
#define NAS_SIGNAL_MASK_RSSI 0x01
#define NAS_SIGNAL_MASK_ERROR_RATE 0x10
#define NAS_SIGNAL_MASK_LTE_RSRP 0x80

typedef struct {
  uint8_t request_mask_valid;
  uint16_t request_mask;
} nas_get_signal_strength_req_t;

typedef struct {
  qmi_response_t resp;
  struct {
    int8_t sig_strength; /* dBm */
    uint8_t radio_if;
  } signal_strength;
  uint8_t error_rate_valid;
  uint16_t error_rate;
  uint8_t rsrp_valid;
  struct {
    /* 16 bits, because RSRP can go down to about -140 dBm, below the -128 an int8_t can hold. */
    int16_t rsrp; /* dBm */
    uint8_t radio_if;
  } rsrp;
} nas_get_signal_strength_resp_t;

#define NAS_MAX_LTE_NGBR_CELLS 16
/* Levels are in tenths here but in whole dBm in the signal strength response: -1050 here is the
   -105 found there. */
typedef struct {
  uint16_t pci;   /* physical cell id */
  int16_t rsrq;   /* tenths of dB */
  int16_t rsrp;   /* tenths of dBm */
  int16_t rssi;   /* tenths of dBm */
  int16_t srxlev;
} nas_lte_ngbr_cell_t;

typedef struct {
  qmi_response_t resp;
  uint8_t lte_intra_valid;
  struct {
    uint8_t ue_in_idle;
    /* Digits are packed two to a byte with the halves swapped: 262/01 is 62 F2 10 in hex, where F
       fills the place of a third network digit. */
    uint8_t plmn[3];           /* 3GPP TS 24.008 order */
    uint16_t tac;              /* tracking area code */
    uint32_t serving_cell_id;  /* E-UTRAN cell identity of the serving cell */
    uint16_t serving_pci;
    uint16_t earfcn;
    /* Number of entries in use, at most NAS_MAX_LTE_NGBR_CELLS; entries past it carry no data. */
    uint32_t cells_len;
    nas_lte_ngbr_cell_t cells[NAS_MAX_LTE_NGBR_CELLS];
  } lte_intra;
} nas_get_cell_location_info_resp_t;

/* ---- UIM ---- */
#define UIM_CARD_STATE_ABSENT 0
#define UIM_CARD_STATE_PRESENT 1
#define UIM_CARD_STATE_ERROR 2

#define UIM_PIN_STATE_UNKNOWN 0
#define UIM_PIN_STATE_ENABLED_NOT_VERIFIED 1
#define UIM_PIN_STATE_ENABLED_VERIFIED 2
#define UIM_PIN_STATE_DISABLED 3
/* A blocked PIN can still be freed with the PUK; a permanently blocked one cannot. */
#define UIM_PIN_STATE_BLOCKED 4
#define UIM_PIN_STATE_PERMANENTLY_BLOCKED 5

#define UIM_SESSION_TYPE_PRIMARY_GW 0
#define UIM_SESSION_TYPE_CARD_SLOT_1 6

#define UIM_PIN_ID_PIN_1 1

#define UIM_MAX_CARDS 2
#define UIM_MAX_APPS 4
#define UIM_MAX_CONTENT 256
#define UIM_MAX_PATH 10
#define UIM_MAX_AID 32
#define UIM_PIN_MAX 8

typedef struct {
  uint8_t pin_state;
  uint8_t pin_retries;
  uint8_t puk_retries;
} uim_pin_info_t;

typedef struct {
  uint8_t app_type;
  uint8_t app_state;
  uim_pin_info_t pin1;
  uim_pin_info_t pin2;
} uim_app_info_t;

typedef struct {
  uint8_t card_state;
  uint8_t error_code;
  /* Counts the filled entries of app_info, at most UIM_MAX_APPS. */
  uint32_t app_info_len;
  uim_app_info_t app_info[UIM_MAX_APPS];
} uim_card_info_t;

typedef struct {
  qmi_response_t resp;
  /* Guards the whole card_status block; card_info_len then says how many cards to read. */
  uint8_t card_status_valid;
  struct {
    uint32_t card_info_len;
    uim_card_info_t card_info[UIM_MAX_CARDS];
  } card_status;
  uint8_t sim_busy_status_valid;
  /* The busy list has its own flag and length, apart from card_info_len. */
  uint32_t sim_busy_status_len;
  uint8_t sim_busy_status[UIM_MAX_CARDS]; /* 1 = busy */
} uim_get_card_status_resp_t;

typedef struct {
  uint8_t session_type;
  uint32_t aid_len;
  uint8_t aid[UIM_MAX_AID];
} uim_session_information_t;

typedef struct {
  uint16_t file_id;
  /* Counts bytes, not directories: each id takes two, so ten bytes hold five levels. 3F00/7FFF is
     stored as 00 3F FF 7F with path_len 4. */
  uint32_t path_len;
  uint8_t path[UIM_MAX_PATH]; /* file ids of the directories, low byte first */
} uim_file_id_t;

typedef struct {
  uim_session_information_t session_information;
  uim_file_id_t file_id;
  struct {
    uint16_t offset;
    uint16_t length; /* 0 = whole file */
  } read_transparent;
} uim_read_transparent_req_t;

typedef struct {
  qmi_response_t resp;
  uint8_t card_result_valid;
  struct {
    /* The card's own status bytes, 90 00 in hex for success. They are separate from resp, which
       gives the result of the QMI request. */
    uint8_t sw1;
    uint8_t sw2;
  } card_result;
  uint8_t read_result_valid;
  struct {
    uint32_t content_len;
    uint8_t content[UIM_MAX_CONTENT];
  } read_result;
} uim_read_transparent_resp_t;

typedef struct {
  uim_session_information_t session_information;
  struct {
    uint8_t pin_id;
    uint8_t pin_operation; /* 0 disable, 1 enable */
    /* The PIN is counted, not terminated: eight digits fill pin_value completely, so read it by
       this length and never as a C string. The same holds for the other PIN and PUK fields below. */
    uint32_t pin_value_len;
    char pin_value[UIM_PIN_MAX];
  } set_pin_protection;
} uim_set_pin_protection_req_t;

typedef struct {
  uim_session_information_t session_information;
  struct {
    uint8_t pin_id;
    uint32_t pin_value_len;
    char pin_value[UIM_PIN_MAX];
  } verify_pin;
} uim_verify_pin_req_t;

/* Carries the PUK and a new PIN together, since unblocking also replaces the blocked PIN. */
typedef struct {
  uim_session_information_t session_information;
  struct {
    uint8_t pin_id;
    uint32_t puk_value_len;
    char puk_value[UIM_PIN_MAX];
    uint32_t new_pin_value_len;
    char new_pin_value[UIM_PIN_MAX];
  } unblock_pin;
} uim_unblock_pin_req_t;

typedef struct {
  uim_session_information_t session_information;
  struct {
    uint8_t pin_id;
    uint32_t old_pin_value_len;
    char old_pin_value[UIM_PIN_MAX];
    uint32_t new_pin_value_len;
    char new_pin_value[UIM_PIN_MAX];
  } change_pin;
} uim_change_pin_req_t;

/* Response of the four PIN requests. */
typedef struct {
  qmi_response_t resp;
  /* Without this flag, zeros in retries_left mean "not reported", not "no tries left". */
  uint8_t retries_left_valid;
  struct {
    uint8_t verify_left;
    uint8_t unblock_left;
  } retries_left;
} uim_pin_resp_t;

/* ---- WDS ---- */
#define WDS_PROFILE_TYPE_3GPP 0
/* IPv4 is 0, the same as an unset field, so pdp_type counts only with its pdp_type_valid flag. The
   value 1 is not defined here. */
#define WDS_PDP_TYPE_IPV4 0
#define WDS_PDP_TYPE_IPV6 2
#define WDS_PDP_TYPE_IPV4V6 3
#define WDS_APN_NAME_MAX 150
#define WDS_USER_MAX 127
#define WDS_PROFILE_NAME_MAX 32
/* These two belong in extended_error_code, not in resp.error, where the QMI_ERR_* values go. */
#define WDS_EXT_ERR_PROFILE_NOT_FOUND 0x11
#define WDS_EXT_ERR_PROFILE_LIMIT 0x1A

/* Names a profile by type and index together; the get, modify and delete requests all use it. */
typedef struct {
  uint8_t profile_type;
  uint8_t profile_index;
} wds_profile_identifier_t;

typedef struct {
  wds_profile_identifier_t profile;
} wds_get_profile_settings_req_t;

typedef struct {
  qmi_response_t resp;
  uint8_t profile_name_valid;
  char profile_name[WDS_PROFILE_NAME_MAX + 1];
  uint8_t pdp_type_valid;
  uint8_t pdp_type;
  uint8_t apn_name_valid;
  char apn_name[WDS_APN_NAME_MAX + 1];
  uint8_t username_valid;
  char username[WDS_USER_MAX + 1];
  uint8_t password_valid;
  char password[WDS_USER_MAX + 1];
  uint8_t authentication_preference_valid;
  uint8_t authentication_preference;
  uint8_t pdp_context_number_valid;
  uint8_t pdp_context_number;
  uint8_t extended_error_code_valid;
  uint16_t extended_error_code;
} wds_get_profile_settings_resp_t;

/* Has a type but no index, because the modem assigns that and returns it in the response. There is
   no room for a username or password either; those go in a modify request using the returned
   index. */
typedef struct {
  uint8_t profile_type;
  uint8_t pdp_type_valid;
  uint8_t pdp_type;
  uint8_t pdp_context_number_valid;
  uint8_t pdp_context_number;
  uint8_t apn_name_valid;
  char apn_name[WDS_APN_NAME_MAX + 1];
} wds_create_profile_req_t;

typedef struct {
  qmi_response_t resp;
  wds_profile_identifier_t profile; /* index the modem gave the new profile */
  uint8_t extended_error_code_valid;
  uint16_t extended_error_code;
} wds_create_profile_resp_t;

/* Each setting has its own flag, so a caller can fill in just some of them. The profile name and
   authentication preference appear only in the settings response and cannot be given here. */
typedef struct {
  wds_profile_identifier_t profile;
  uint8_t apn_name_valid;
  char apn_name[WDS_APN_NAME_MAX + 1];
  uint8_t username_valid;
  char username[WDS_USER_MAX + 1];
  uint8_t password_valid;
  char password[WDS_USER_MAX + 1];
  uint8_t pdp_type_valid;
  uint8_t pdp_type;
} wds_modify_profile_settings_req_t;

typedef struct {
  qmi_response_t resp;
  uint8_t extended_error_code_valid;
  uint16_t extended_error_code;
} wds_modify_profile_settings_resp_t;

typedef struct {
  wds_profile_identifier_t profile;
} wds_delete_profile_req_t;

/* Laid out like the modify response but kept as a type of its own, so either can change alone. */
typedef struct {
  qmi_response_t resp;
  uint8_t extended_error_code_valid;
  uint16_t extended_error_code;
} wds_delete_profile_resp_t;

#ifdef __cplusplus
}
#endif

#endif
