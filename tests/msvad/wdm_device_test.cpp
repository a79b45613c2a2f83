// The virtual audio device API's device access against the virtual audio
// device stand-in: the finder, the control-path opener and each I/O-control
// wrapper against the device's replies and injected faults.
#include "platform/rt_check.h"
#include "tests/msvad/vaudio_fixture.h"

namespace {

using xqt::error_line;
using xqt::StdoutCapture;
using xqt::u16_at;
using xqt::u32_at;
using xqt::wait_for;

class WdmDeviceTest : public xqt::VaudioTest {};

TEST(WidePrint, SixteenBitStringsComeOutAsUtf8WholeLines) {
  StdoutCapture out;
  std::printf("narrow first ");
  int n1 = xq_wprintf(WSTR("%s %d %x\n"), WSTR("Gr\u00FC\u00DFe \u266A"), 5, 0x2A);
  std::u16string long_text(3000, u'x');
  int n2 = xq_wprintf(WSTR("%s\n"), long_text.c_str());
  std::string text = out.text();
  out.restore();
  EXPECT_EQ(n1, 13);
  EXPECT_EQ(n2, 3001);
  EXPECT_EQ(text, "narrow first Gr\xC3\xBC\xC3\x9F" "e \xE2\x99\xAA 5 2a\n" + std::string(3000, 'x') + "\n");
}

TEST(SystemError, TheSystemsTextOrBothCodesWhenThereIsNone) {
  StdoutCapture out;
  print_system_error(ERROR_FILE_NOT_FOUND);
  print_system_error(0x2FFFFFFF);
  std::string text = out.text();
  out.restore();
  EXPECT_EQ(text.find("The system cannot find the file specified.\r\n\n"), 0u) << text;
  EXPECT_NE(text.find("Last Error = 2fffffff, FormatMessage() Error = 13d\n"), std::string::npos) << text;
}

TEST_F(WdmDeviceTest, OpenerRefusesAnIndexOtherThanZeroOrOne) {
  for (int index : {-1, 2, 7}) {
    StdoutCapture out;
    EXPECT_EQ(open_mixing_device_asio(index), INVALID_HANDLE_VALUE);
    EXPECT_EQ(out.text(), error_line(kStepBadIndex)) << index;
  }
}

TEST_F(WdmDeviceTest, FinderReportsTheDeviceAndItsWavePathOpensAsAsio) {
  WCHAR path[VWDM_MAX_PATH + 1];
  HRESULT copied = E_FAIL;
  StdoutCapture out;
  ASSERT_EQ(find_mixing_device_path(kMixingDeviceDescription[1], path, VWDM_MAX_PATH + 1, &copied), 1);
  EXPECT_EQ(copied, S_OK);
  std::string text = out.text();
  out.restore();
  std::u16string p(path);
  EXPECT_EQ(p.substr(p.size() - 5), u"\\wave");
  EXPECT_NE(p.find(u"root#media#0001"), std::u16string::npos);
  // The other device is skipped as a description that differs; both are noted as the service.
  EXPECT_NE(text.find("SERVICE: xqmixer_svc"), std::string::npos);
  EXPECT_NE(text.find(error_line(kStepDescriptionDiffers)), std::string::npos);
  EXPECT_NE(text.find("DEVICE_DESC: Mixing Driver 2 for XQ-Lark & XQ-Wren"), std::string::npos);
  HANDLE h = open(1);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string log = vaudio.cmd("status");
  EXPECT_NE(log.find("opens=1"), std::string::npos) << log;
}

TEST_F(WdmDeviceTest, FinderTurnsDownNullDescriptionsShortBuffersAndAbsentDevices) {
  WCHAR path[8];
  HRESULT copied = E_FAIL;
  {
    StdoutCapture out;
    EXPECT_EQ(find_mixing_device_path(nullptr, path, 8, &copied), 0);
    EXPECT_EQ(out.text(), error_line(kStepNullDescription));
  }
  {
    // A path that does not fit is never handed out cut.
    StdoutCapture out;
    path[0] = 'x';
    EXPECT_EQ(find_mixing_device_path(kMixingDeviceDescription[0], path, 8, &copied), 0);
    EXPECT_NE(out.text().find(error_line(kStepPathTooLong)), std::string::npos);
    EXPECT_EQ(path[0], 'x');
  }
  vaudio.stop();
  StdoutCapture out;
  EXPECT_EQ(open_mixing_device_asio(0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(out.text(), error_line(kStepNotFound));
}

TEST_F(WdmDeviceTest, QueriesAnswerTheStreamsFormatsStatesAndHeldBytes) {
  HANDLE h = open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BYTE format[VWDM_STATUS_BYTES] = {};
  for (auto query : {vwdm_get_play_status, vwdm_get_rec_status}) {
    std::memset(format, 0xEE, sizeof format);
    ASSERT_EQ(query(h, format), 1);
    EXPECT_EQ(u16_at(format, 0), 0xFFFE);
    EXPECT_EQ(u16_at(format, 2), 2);
    EXPECT_EQ(u32_at(format, 4), 44100u);
    EXPECT_EQ(u16_at(format, 14), 16);
    EXPECT_EQ(u16_at(format, 16), 22);
    EXPECT_EQ(u32_at(format, 20), 3u);
  }
  DWORD state = 9;
  EXPECT_EQ(vwdm_get_play_ksstate(h, &state), 1);
  EXPECT_EQ(state, 0u);
  ASSERT_EQ(vaudio.cmd("state 1 rec 3"), "ok");
  EXPECT_EQ(vwdm_get_rec_ksstate(h, &state), 1);
  EXPECT_EQ(state, 3u);
  EXPECT_EQ(vwdm_get_play_stored(h), 0u);
  ASSERT_EQ(vaudio.cmd("state 1 play 3"), "ok");
  EXPECT_TRUE(wait_for([&] { return vwdm_get_play_stored(h) >= 441 * 4; }));
  EXPECT_EQ(vwdm_get_play_stored(h) % 4, 0u);
}

struct FaultCase {
  const char* fault;
  std::function<bool(HANDLE)> call;  // true when the wrapper reported failure
  int step;
};

TEST_F(WdmDeviceTest, EachWrapperReportsAFailedOrShortReplyWithItsLine) {
  BYTE f[VWDM_STATUS_BYTES];
  DWORD s;
  const FaultCase cases[] = {
      {"fail 0x226000", [&](HANDLE h) { return vwdm_get_rec_status(h, f) == 0; }, kStepRecStatus},
      {"fail 0x226004", [&](HANDLE h) { return vwdm_get_play_status(h, f) == 0; }, kStepPlayStatus},
      {"fail 0x226008", [&](HANDLE h) { return vwdm_get_rec_stored(h) == 0; }, kStepRecStored},
      {"fail 0x22600C", [&](HANDLE h) { return vwdm_get_play_stored(h) == 0; }, kStepPlayStored},
      {"fail 0x226010", [&](HANDLE h) { return vwdm_get_rec_ksstate(h, &s) == 0; }, kStepRecKsState},
      {"short 0x226010 2", [&](HANDLE h) { return vwdm_get_rec_ksstate(h, &s) == 0; }, kStepRecKsStateSize},
      {"fail 0x226014", [&](HANDLE h) { return vwdm_get_play_ksstate(h, &s) == 0; }, kStepPlayKsState},
      {"short 0x226014 0", [&](HANDLE h) { return vwdm_get_play_ksstate(h, &s) == 0; }, kStepPlayKsStateSize},
      {"fail 0x22601C", [&](HANDLE h) { return vwdm_unregister_event(h) == 0; }, kStepUnregisterEvent},
  };
  HANDLE h = open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (auto& c : cases) {
    ASSERT_EQ(vaudio.cmd(std::string("fault 1 ") + c.fault), "ok");
    StdoutCapture out;
    EXPECT_TRUE(c.call(h)) << c.fault;
    EXPECT_EQ(out.text(), error_line(c.step)) << c.fault;
    out.restore();
    ASSERT_EQ(vaudio.cmd("fault 1 clear"), "ok");
    // The fault was one request: the handle is served on.
    StdoutCapture after;
    EXPECT_FALSE(c.call(h) && c.step != kStepRecStored && c.step != kStepPlayStored) << c.fault;
    EXPECT_EQ(after.text(), "") << c.fault;
  }
}

TEST_F(WdmDeviceTest, RegisteredEventFiresOnStateAndStaysSilentAfterUnregistering) {
  HANDLE h = open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(vwdm_register_event(h, ev), 1);
  ASSERT_EQ(vaudio.cmd("state 1 play 3"), "ok");
  EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  ASSERT_EQ(vwdm_unregister_event(h), 1);
  ASSERT_EQ(vaudio.cmd("state 1 play 0"), "ok");
  // The stand-in has signalled by the time it answers: nothing may arrive now.
  std::string status = vaudio.cmd("status");
  EXPECT_EQ(WaitForSingleObject(ev, 200), static_cast<DWORD>(WAIT_TIMEOUT)) << status;
  CloseHandle(ev);
}

TEST_F(WdmDeviceTest, TheDeviceSetsARegisteredEventWithoutTheCallersIoEngine) {
  HANDLE h = open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(vwdm_register_event(h, ev), 1);
  {
    // As a driver sets its caller's event: no thread of this process in between.
    xq::rt::hold_io_engine(true);
    EXPECT_EQ(vaudio.cmd("state 1 play 3"), "ok");
    EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(vaudio.cmd("state 1 play 0"), "ok");
    EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    xq::rt::hold_io_engine(false);
  }
  // Ended references stay silent, and the event lives on as the caller's.
  ASSERT_EQ(vwdm_unregister_event(h), 1);
  ASSERT_EQ(vaudio.cmd("state 1 play 3"), "ok");
  vaudio.cmd("status");
  EXPECT_EQ(WaitForSingleObject(ev, 100), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  CloseHandle(ev);
}

TEST_F(WdmDeviceTest, TheDriversReferenceOutlivesTheCallersHandle) {
  HANDLE h = open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  xqt::wstring name = xqt::unique_name("vwdm-event");
  HANDLE mine = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  HANDLE other = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(vwdm_register_event(h, mine), 1);
  CloseHandle(mine);
  ASSERT_EQ(vaudio.cmd("state 1 rec 3"), "ok");
  EXPECT_EQ(WaitForSingleObject(other, 10000), WAIT_OBJECT_0);
  // A second registration replaces the first: only the new event is signalled.
  HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(vwdm_register_event(h, second), 1);
  ASSERT_EQ(vaudio.cmd("state 1 rec 0"), "ok");
  EXPECT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
  vaudio.cmd("status");
  EXPECT_EQ(WaitForSingleObject(other, 100), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(second);
  CloseHandle(other);
}

TEST_F(WdmDeviceTest, RegisteringSomethingThatIsNoEventOfTheCallerFails) {
  HANDLE h = open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  for (HANDLE bogus : {mutex, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0)), h}) {
    StdoutCapture out;
    EXPECT_EQ(vwdm_register_event(h, bogus), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(out.text(), error_line(kStepRegisterEvent));
  }
  CloseHandle(mutex);
}

}  // namespace

namespace {

class WdmRemovalTest : public xqt::VaudioTest {};

TEST_F(WdmRemovalTest, AStandInKilledMidStreamFailsEveryCallAndComesBackUnderTheSameNames) {
  WCHAR before[VWDM_MAX_PATH + 1];
  HRESULT copied;
  ASSERT_EQ(find_mixing_device_path(kMixingDeviceDescription[0], before, VWDM_MAX_PATH + 1, &copied), 1);
  HANDLE h = open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  xqt::Xqsim player({"vdev", "play", "1", "--tone", "440"});
  DWORD state = 0;
  ASSERT_TRUE(wait_for([&] { return vwdm_get_play_ksstate(h, &state) && state == 3; }));
  vaudio.kill_hard();
  BYTE f[VWDM_STATUS_BYTES];
  BYTE data[1024];
  DWORD n = 0;
  std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"status", [&] { return vwdm_get_play_status(h, f) == 1; }},
      {"ksstate", [&] { return vwdm_get_rec_ksstate(h, &state) == 1; }},
      {"register", [&] { return vwdm_register_event(h, CreateEventW(nullptr, FALSE, FALSE, nullptr)) == 1; }},
      {"read", [&] { return ReadFile(h, data, sizeof data, &n, nullptr) != FALSE; }},
      {"write", [&] { return WriteFile(h, data, sizeof data, &n, nullptr) != FALSE; }},
  };
  {
    StdoutCapture out;
    for (auto& [what, call] : calls) {
      EXPECT_FALSE(call()) << what;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED)) << what;
    }
    EXPECT_EQ(open_mixing_device_asio(0), INVALID_HANDLE_VALUE);
  }
  EXPECT_EQ(player.wait(), 1);  // its stream ended under it
  std::string error;
  ASSERT_TRUE(vaudio.start(&error)) << error;
  WCHAR after[VWDM_MAX_PATH + 1];
  ASSERT_EQ(find_mixing_device_path(kMixingDeviceDescription[0], after, VWDM_MAX_PATH + 1, &copied), 1);
  EXPECT_EQ(std::u16string(before), std::u16string(after));
  HANDLE fresh = open(0);
  EXPECT_NE(fresh, INVALID_HANDLE_VALUE);
  for (auto& [what, call] : calls) EXPECT_FALSE(call()) << what << " on the old handle";
}

}  // namespace
