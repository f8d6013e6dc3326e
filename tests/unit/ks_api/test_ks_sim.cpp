// SIM API against the simulated modem.
#include <algorithm>
#include <cstring>

#include "unit/ks_api/ks_fixture.h"

namespace {

// Exercises the SIM getters, the PIN and PUK operations and the operator lock. Card status, card
// files and PIN operations go over QMI, while the operator lock and the fallback for the card
// state use AT commands. The simulated card keeps its state between the steps of a test, so their
// order matters and many results follow from earlier lines. Where a bad parameter must be refused
// locally, the modem's request counts and recorded commands show that nothing was sent.
class Sim : public kstest::KsTest {
 protected:
  // Searches the commands the modem has recorded for one that begins with prefix; rfind with
  // position 0 matches at the start only.
  bool modem_saw(const std::string &prefix) {
    auto cmds = modem_->at_commands();
    return std::any_of(cmds.begin(), cmds.end(), [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
  }
};

TEST_F(Sim, IccidEndsAtTheFileAndIsAlwaysTerminated) {
  char buf[64];
  std::memset(buf, 'Z', sizeof buf);
  ASSERT_EQ(KS_SIM_GetICCID(buf, sizeof buf), 0);
  // 20 digits fill the whole file (no 0xFF): nothing beyond it is read.
  EXPECT_STREQ(buf, "89860121801097564807");
  // Ten bytes hold nine digits and the terminator; the fill would reveal a missing one.
  char small[10];
  std::memset(small, 'Z', sizeof small);
  ASSERT_EQ(KS_SIM_GetICCID(small, sizeof small), 0);
  EXPECT_STREQ(small, "898601218");
  ctl("sim iccid 898601218010975");  // a short number: the file is padded with 0xFF
  ASSERT_EQ(KS_SIM_GetICCID(buf, sizeof buf), 0);
  // Fifteen digits leave half a byte over, so the last digit shares its byte with a filler F,
  // which is shown. Reading ends at the following byte, a whole 0xFF.
  EXPECT_STREQ(buf, "898601218010975F");
  EXPECT_EQ(KS_SIM_GetICCID(nullptr, 10), -1);
  EXPECT_TRUE(logged("parameter error. iccid is null."));
}

TEST_F(Sim, Imsi) {
  char buf[20];
  ASSERT_EQ(KS_SIM_GetIMSI(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "460012345678901");
  char six[6];
  // Six bytes give the first five digits, and the cut is no error.
  ASSERT_EQ(KS_SIM_GetIMSI(six, sizeof six), 0);
  EXPECT_STREQ(six, "46001");
  EXPECT_EQ(KS_SIM_GetIMSI(nullptr, 5), -1);
  EXPECT_TRUE(logged("parameter error. imsi is null."));
  ctl("sim pin");  // the file needs the PIN
  EXPECT_EQ(KS_SIM_GetIMSI(buf, sizeof buf), -1);
  EXPECT_TRUE(logged("qmi_uim_imsi_resp result=1"));
}

TEST_F(Sim, StateFromCardStatus) {
  // The rows run in order on one card, and a PIN state stays until another row changes it, so
  // reordering them changes what is tested.
  struct Case {
    const char *setup;
    E_KS_SIM_STATES_T want;
  } cases[] = {
      {"sim pin_state disabled", E_KS_SIM_STAT_READY},
      {"sim pin_state verified", E_KS_SIM_STAT_READY_PIN},
      {"sim pin_state pin_required", E_KS_SIM_STAT_PIN_REQ},
      {"sim pin_state blocked", E_KS_SIM_STAT_PUK_REQ},
      {"sim pin_state perm_blocked", E_KS_SIM_STAT_BLOCKED},
      {"sim busy", E_KS_SIM_STAT_BUSY},  // before any PIN state (still perm_blocked here)
      {"sim remove", E_KS_SIM_STAT_NOT_INSERTED},
      {"sim error", E_KS_SIM_STAT_UNKNOWN},  // then "AT+CPIN?": "SIM failure"
  };
  for (const Case &c : cases) {
    ctl(c.setup);
    EXPECT_EQ(KS_SIM_GetState(), c.want) << c.setup;
  }
}

TEST_F(Sim, StateByCpinWhenCardStatusFails) {
  // This fault stays for the whole test, so each state below has to come from the AT+CPIN?
  // fallback.
  ctl("qmi fail uim 0x2F 3");
  ctl("sim remove");
  EXPECT_EQ(KS_SIM_GetState(), E_KS_SIM_STAT_NOT_INSERTED);
  ctl("sim busy");
  EXPECT_EQ(KS_SIM_GetState(), E_KS_SIM_STAT_BUSY);
  ctl("sim ready");
  EXPECT_EQ(KS_SIM_GetState(), E_KS_SIM_STAT_UNKNOWN);  // "+CPIN: READY" is no error
  EXPECT_TRUE(modem_saw("AT+CPIN?"));
  ctl("at mode silent");
  // The result is unknown both here and for the ready card above; only the log line tells a
  // missing answer from one without an error, so old lines must go first.
  clear_logs();
  EXPECT_EQ(KS_SIM_GetState(), E_KS_SIM_STAT_UNKNOWN);
  EXPECT_TRUE(logged("sim status AT calibration failure."));
}

TEST_F(Sim, PinLengthsAreCheckedBeforeAnyRequest) {
  // Plain callables let operations with one and two arguments share the table. The rows sit around
  // the limits: a PIN of 3 or 9 digits is refused, and so is a PUK of 9.
  struct Case {
    std::function<int()> op;
    const char *message;
  } cases[] = {
      {[] { return KS_SIM_VerifyPIN(nullptr); }, "param error pin is null."},
      {[] { return KS_SIM_VerifyPIN("123"); }, "param error pin code is too short."},
      {[] { return KS_SIM_VerifyPIN("123456789"); }, "param error pin code is too long."},
      {[] { return KS_SIM_Lock("123"); }, "param error pin code is too short."},
      {[] { return KS_SIM_Unlock("123456789"); }, "param error pin code is too long."},
      {[] { return KS_SIM_ChangePIN(nullptr, "1234"); }, "param error old_pin or new_pin is null."},
      {[] { return KS_SIM_ChangePIN("123", "1234"); }, "param error old_pin code is too long or too short."},
      {[] { return KS_SIM_ChangePIN("1234", "123456789"); }, "param error new_pin code is too long or too short."},
      {[] { return KS_SIM_Unblock("12345678", nullptr); }, "param error puk or newpin is null."},
      {[] { return KS_SIM_Unblock("123456789", "1234"); }, "param error puk code is too long or too short."},
      {[] { return KS_SIM_Unblock("12345678", "12"); }, "param error newpin code is too long or too short."},
  };
  for (const Case &c : cases) {
    clear_logs();
    EXPECT_EQ(c.op(), -1) << c.message;
    EXPECT_TRUE(logged(c.message)) << c.message;
  }
  // The counters for the four PIN requests are still zero, so the checks refused the codes before
  // anything was sent.
  for (unsigned msg : {0x25u, 0x26u, 0x27u, 0x28u}) EXPECT_EQ(modem_->request_count("uim", msg), 0);
}

// One card goes from unprotected through PIN blocked and back. Each step relies on the PIN, the
// protection and the try counters left by the step before.
TEST_F(Sim, PinLifecycle) {
  EXPECT_EQ(KS_SIM_Lock("1234"), 0);  // protection on
  EXPECT_EQ(KS_SIM_GetState(), E_KS_SIM_STAT_READY_PIN);
  EXPECT_EQ(KS_SIM_ChangePIN("1234", "4321"), 0);
  EXPECT_EQ(KS_SIM_VerifyPIN("4321"), 0);
  EXPECT_EQ(KS_SIM_VerifyPIN("0000"), -1);
  EXPECT_TRUE(logged("qmi_verify_pin_resp result=1, qmi_verify_pin_resp error=12"));
  // Three tries are available and the correct PIN above used none, so one wrong PIN leaves 2; the
  // next two bring it to 0 and the card asks for the PUK.
  EXPECT_EQ(KS_SIM_GetPINTriesCnt(), 2);
  EXPECT_EQ(KS_SIM_VerifyPIN("0000"), -1);
  EXPECT_EQ(KS_SIM_VerifyPIN("0000"), -1);
  EXPECT_EQ(KS_SIM_GetState(), E_KS_SIM_STAT_PUK_REQ);
  EXPECT_EQ(KS_SIM_GetPINTriesCnt(), 0);
  EXPECT_EQ(KS_SIM_GetPUKTriesCnt(), 10);
  EXPECT_EQ(KS_SIM_Unblock("87654321", "5555"), -1);
  // The PUK has its own counter: one wrong code takes it from 10 to 9 and leaves the card blocked.
  EXPECT_EQ(KS_SIM_GetPUKTriesCnt(), 9);
  // The right PUK sets 5555 as the new PIN and restores its three tries. Protection stays on until
  // the Unlock below.
  EXPECT_EQ(KS_SIM_Unblock("12345678", "5555"), 0);
  EXPECT_EQ(KS_SIM_GetState(), E_KS_SIM_STAT_READY_PIN);
  EXPECT_EQ(KS_SIM_GetPINTriesCnt(), 3);
  EXPECT_EQ(KS_SIM_Unlock("5555"), 0);
  EXPECT_EQ(KS_SIM_GetState(), E_KS_SIM_STAT_READY);
  EXPECT_EQ(KS_SIM_Unlock("5555"), -1);  // already off
  EXPECT_TRUE(logged("qmi_set_pin_protection_resp result=1"));
}

TEST_F(Sim, TriesNeedAKnownCard) {
  ctl("sim remove");
  // The failure value is -1 because 0 is a real answer, meaning no tries are left.
  EXPECT_EQ(KS_SIM_GetPINTriesCnt(), -1);
  EXPECT_TRUE(logged("sim not found."));
  ctl("sim busy");
  EXPECT_EQ(KS_SIM_GetPUKTriesCnt(), -1);
  EXPECT_TRUE(logged("sim busy."));
  // Busy is reported before any PIN state, so it has to be ended before the unknown PIN state can
  // be seen.
  ctl("sim ready");
  ctl("sim pin_state unknown");
  EXPECT_EQ(KS_SIM_GetPINTriesCnt(), -1);
  EXPECT_TRUE(logged("sim unknown."));
}

TEST_F(Sim, OperatorLock) {
  int state = -1;
  ASSERT_EQ(KS_SIM_Get_Operator_Lockstate(&state), 0);
  EXPECT_EQ(state, 0);
  // The first argument tells how many code strings follow in the variable argument list. The
  // card's IMSI begins with 46001, so it stays valid under this lock.
  ASSERT_EQ(KS_SIM_Operator_Lock(2, "46000", "46001"), 0);
  ASSERT_EQ(KS_SIM_Get_Operator_Lockstate(&state), 0);
  EXPECT_EQ(state, 1);
  EXPECT_TRUE(modem_saw("AT+SIMLOCKCFG=1,\"46000,46001\""));
  // Locked to other operators: "INVALID SIM" is not "VALID SIM".
  ASSERT_EQ(KS_SIM_Operator_Lock(1, "46011"), 0);
  // The card belongs to 46001, not 46011. A plain search for "VALID SIM" would also hit the end of
  // "INVALID SIM" and report a valid lock.
  EXPECT_EQ(KS_SIM_Get_Operator_Lockstate(&state), -1);
  EXPECT_TRUE(logged("response analyse error."));
  ASSERT_EQ(KS_SIM_Operator_Unlock(), 0);
  ASSERT_EQ(KS_SIM_Get_Operator_Lockstate(&state), 0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(KS_SIM_Get_Operator_Lockstate(nullptr), -1);
  EXPECT_TRUE(logged("param error, state is null."));
}

TEST_F(Sim, OperatorLockRefusesCodesThatWouldChangeTheCommand) {
  // Empties the recorded commands, so the check below covers only the refused calls.
  ctl("at clear");
  // The count must lie between 1 and 10; 0 and 11 are the nearest values outside.
  EXPECT_EQ(KS_SIM_Operator_Lock(0, "46000"), -1);
  EXPECT_EQ(KS_SIM_Operator_Lock(11, "46000"), -1);
  EXPECT_EQ(KS_SIM_Operator_Lock(2, "46000", nullptr), -1);
  EXPECT_TRUE(logged("param is null."));
  // The codes are placed between quotes in an AT command. A quote and line end inside a code would
  // close the argument and start a second command, so anything but digits is refused.
  EXPECT_EQ(KS_SIM_Operator_Lock(1, "46000\"\r\nAT+CFUN=0"), -1);
  EXPECT_EQ(KS_SIM_Operator_Lock(1, "4600\r"), -1);
  EXPECT_EQ(KS_SIM_Operator_Lock(1, ""), -1);
  EXPECT_EQ(KS_SIM_Operator_Lock(2, "46000", "4600a"), -1);
  std::string big(60, '1');  // ten of them do not fit the command
  EXPECT_EQ(KS_SIM_Operator_Lock(10, big.c_str(), big.c_str(), big.c_str(), big.c_str(), big.c_str(), big.c_str(),
                                 big.c_str(), big.c_str(), big.c_str(), big.c_str()),
            -1);
  EXPECT_TRUE(logged("param error, codes are too long."));
  EXPECT_TRUE(modem_->at_commands().empty());  // nothing reached the modem
  // Ten codes of normal length are accepted, so it was the total length that was refused above,
  // not the count.
  EXPECT_EQ(KS_SIM_Operator_Lock(10, "46000", "46001", "46002", "46003", "46004", "46005", "46006", "46007",
                                 "46008", "46009"),
            0);
}

TEST_F(Sim, OperatorLockAnswers) {
  ctl("at mode silent");
  EXPECT_EQ(KS_SIM_Operator_Unlock(), -1);
  EXPECT_TRUE(logged("at response error."));
  ctl("at mode split");
  // The silent half has logged the very line whose absence is checked next.
  clear_logs();
  // Four digits pass the local checks. An error answer from the modem also gives -1, but without
  // the line that stands for a missing answer.
  EXPECT_EQ(KS_SIM_Operator_Lock(1, "4600"), -1);  // the modem refuses: "+CME ERROR"
  EXPECT_FALSE(logged("at response error."));
}

TEST_F(Sim, Number) {
  ctl("sim msisdn 8613012345678");
  char n[20];
  ASSERT_EQ(KS_SIM_GetNumber(n, sizeof n), 0);
  EXPECT_STREQ(n, "8613012345678");
  char small[6];
  std::memset(small, 'Z', sizeof small);
  // Six bytes hold the first five digits, 86130, and the terminator.
  ASSERT_EQ(KS_SIM_GetNumber(small, sizeof small), 0);
  EXPECT_STREQ(small, "86130");
  ctl("sim msisdn none");
  std::memset(n, 'Z', sizeof n);
  EXPECT_EQ(KS_SIM_GetNumber(n, sizeof n), -1);  // no number is no success
  // A failed read still leaves an empty string, so the caller does not find the old contents.
  EXPECT_STREQ(n, "");
  ctl("sim remove");
  EXPECT_EQ(KS_SIM_GetNumber(n, sizeof n), -1);
  EXPECT_EQ(KS_SIM_GetNumber(nullptr, 5), -1);
  EXPECT_TRUE(logged("param error, number is null."));
}

TEST_F(Sim, AnswerArrivingApartFromItsOkIsKept) {
  // The number line and the final "OK" come as separate chunks.
  ctl("sim msisdn 8613012345678");
  // A reader that kept just the latest chunk would be left with the "OK" and lose the number.
  ctl("at mode chunked");
  char n[20];
  ASSERT_EQ(KS_SIM_GetNumber(n, sizeof n), 0);
  EXPECT_STREQ(n, "8613012345678");
  int state = -1;
  ASSERT_EQ(KS_SIM_Get_Operator_Lockstate(&state), 0);
  EXPECT_EQ(state, 0);
}

}  // namespace
