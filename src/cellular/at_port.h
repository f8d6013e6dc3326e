/* The modem's AT command port ("/dev/smd7"): one exchange at a time. */
#ifndef IOT_CELLULAR_AT_PORT_H
#define IOT_CELLULAR_AT_PORT_H

#include "core/kest_common.h"
#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

/* Sends command (which carries its own "\r\n") and collects the answer into
 * response (size bytes, always terminated) until a final result ("OK",
 * "ERROR", "+CME ERROR", "+CMS ERROR") arrives, the buffer is full or a 2 s
 * wait runs out; what the port held from before is discarded first. Returns the number of bytes read,
 * 0 when nothing came, the arguments are missing or the port cannot be opened.
 * Holds the port lock for the whole exchange. */
IOT_API int exec_at(const char *command, char *response, int size);
/* The same exchange with the caller's wait in seconds, without the port lock. */
IOT_API int exec_at_timeout(const char *command, char *response, int size, int seconds);

/* Creates the port lock at_smd7_mutex once (start-up calls it before the first
 * exchange; exec_at makes sure of it too). Returns 0. */
IOT_API int at_port_init(void);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
#include <string_view>

namespace cellular::at {
mutex_type port_mutex();

// Commands built from caller text. Each refuses (false, dst empty) a text that
// could change the command, and a command that does not fit in dst:
// NV items are digits, NV and EFS values hex digits, EFS paths hold no '"',
// CR or LF. The commands carry their "\r\n".
bool nv_item_ok(std::string_view item);
bool hex_value_ok(std::string_view value);
bool efs_path_ok(std::string_view path);
bool nv_read_command(std::string_view item, char *dst, size_t size);             // at+nvrw=0,<item>
bool nv_write_command(std::string_view item, std::string_view value, char *dst,  // at+nvrw=1,<item>,"<value>"
                      size_t size);
bool efs_read_command(std::string_view path, char *dst, size_t size);            // at+efsrw=0,0,"<path>"
bool efs_write_command(std::string_view path, std::string_view value, char *dst,  // at+efsrw=1,0,"<path>","<value>"
                       size_t size);

}  // namespace cellular::at
#endif

#endif
