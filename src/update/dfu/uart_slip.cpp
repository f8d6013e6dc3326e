// Framed transport: one SLIP frame per request, one per reply.
#include "update/dfu/dfu.h"

extern "C" {

IOT_API int uart_slip_open(uart_drv_t *p_uart) { return uart_drv_open(p_uart); }
IOT_API int uart_slip_close(uart_drv_t *p_uart) { return uart_drv_close(p_uart); }

IOT_API int uart_slip_send(uart_drv_t *p_uart, const uint8_t *data, uint32_t size) {
  uint8_t frame[DFU_SLIP_MAX];
  uint32_t n = 0;
  if (size > DFU_REQUEST_MAX || encode_slip(frame, sizeof frame, &n, data, size) != 0) {
    logger_error("Cannot encode SLIP!");
    return 1;
  }
  return uart_drv_send(p_uart, frame, n);
}

IOT_API int uart_slip_receive(uart_drv_t *p_uart, uint8_t *data, uint32_t capacity, uint32_t *length) {
  dfu::SlipReceiver rx;
  for (;;) {
    uint32_t got = 0;
    int err = uart_drv_receive(p_uart, rx.tail(), uint32_t(rx.room()), &got);
    if (err) return err;
    if (got == 0) {
      logger_error("Read no data from UART!");
      return 1;
    }
    switch (rx.commit(got, data, capacity, length)) {
      case dfu::SlipReceiver::State::kFrame: return 0;
      case dfu::SlipReceiver::State::kOverflow:
        logger_error("UART buffer overflow!");
        return 1;
      case dfu::SlipReceiver::State::kMore: break;
    }
  }
}

}  // extern "C"
