// The unit's identity and its cell, as the cellular module reads them.

#include "cellular/lte_handle.h"
#include "core/providers.h"

namespace {
class RealIdentity final : public providers::Identity {
 public:
  int imei(char *dst) override { return get_imei(dst); }
  int iccid(char *dst) override { return get_iccid(dst); }
  int modem_info(char *out) override { return get_modem_info(out); }
};
class RealCell final : public providers::Cell {
 public:
  int cellinfo(int *mcc, int *mnc, int *cell_id, int *lac_id, int *rssi) override {
    return get_lte_cellinfo(mcc, mnc, cell_id, lac_id, rssi);
  }
  uint8_t csq() override {
    uint8 v = 0;
    get_lte_csq(&v);
    return v;
  }
  int online() override { return get_iot_online_status(); }
};
}  // namespace

IOT_PROVIDER_SLOT(Identity, identity, RealIdentity)
IOT_PROVIDER_SLOT(Cell, cell, RealCell)
