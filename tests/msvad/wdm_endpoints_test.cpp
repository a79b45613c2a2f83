// The virtual audio device API's endpoint functions and the endpoint store
// behind them, with the virtual audio device and USB device stand-ins.
#include "platform/endpoints.h"
#include "platform/sysroot.h"
#include "tests/msvad/vaudio_fixture.h"

namespace {

using xq::endpoints::Endpoint;
using xqt::StdoutCapture;
using xqt::wait_for;

// Adapter names of the two mixing devices. They are compared with Endpoint::adapter and also
// passed to the calls that search by text.
const WCHAR* const kMd1 = kMixingDeviceDescription[0];
const WCHAR* const kMd2 = kMixingDeviceDescription[1];

class WdmEndpointsTest : public xqt::VaudioTest {
 public:
  // COM starts after the base set-up and ends before the base teardown, so the two nest; policy
  // objects must be released before the test body ends.
  void SetUp() override {
    VaudioTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  }
  void TearDown() override {
    CoUninitialize();
    VaudioTest::TearDown();
  }
  void plug(const std::string& args) {
    std::string error;
    ASSERT_TRUE(usb.start(&error)) << error;
    usb.plug(args);
  }
  // The endpoints whose adapter is `adapter`, render first.
  std::vector<Endpoint> of(const std::u16string& adapter) {
    // Copies taken from a fresh listing: a result kept from before a change still holds the old
    // state and rate, so tests call this again after each change.
    std::vector<Endpoint> out;
    for (auto& e : xq::endpoints::list())
      if (e.adapter == adapter) out.push_back(e);
    return out;
  }
  // Comparing the whole vector checks number, order and state at once; an adapter the store does
  // not know gives an empty vector.
  std::vector<DWORD> states(const std::u16string& adapter) {
    std::vector<DWORD> s;
    for (auto& e : of(adapter)) s.push_back(e.state);
    return s;
  }
  // The caller owns the returned reference and must Release it. EXPECT is used because ASSERT
  // cannot leave a function that returns a value.
  IEndpointDefaultPolicy* default_policy() {
    IEndpointDefaultPolicy* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_EndpointDefaultPolicy, nullptr, CLSCTX_ALL, IID_IEndpointDefaultPolicy,
                               reinterpret_cast<void**>(&p)),
              S_OK);
    return p;
  }
  IEndpointFormatPolicy* format_policy() {
    IEndpointFormatPolicy* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_EndpointFormatPolicy, nullptr, CLSCTX_ALL, IID_IEndpointFormatPolicy,
                               reinterpret_cast<void**>(&p)),
              S_OK);
    return p;
  }
  // The "(none)" text differs from both device names, so a flow without a default fails a
  // comparison visibly.
  std::u16string default_adapter(int flow, int role) {
    Endpoint e;
    return xq::endpoints::get_default(flow, role, &e) ? e.adapter : u"(none)";
  }
};

// Read in the order of of(): {A, D} would be an active render and a disabled capture endpoint.
constexpr DWORD A = xq::endpoints::kActive, D = xq::endpoints::kDisabled, N = xq::endpoints::kNotPresent;

TEST_F(WdmEndpointsTest, NamesMatchCaseCountingAndShowingReachesHiddenEndpoints) {
  // The iterator carries the search from call to call. It is reused below for a second text
  // without being cleared, so the end of the first walk must leave it ready to begin again; the
  // null collection after E_FAIL checks that.
  MixingEndpointIterator it{};
  it.text = WSTR("XQ-Lark");
  int n = 0;
  while (next_matching_endpoint(&it, nullptr, nullptr, DEVICE_STATE_ACTIVE) == S_OK) ++n;
  EXPECT_EQ(n, 4);  // both mixing devices, both directions
  it.text = WSTR("xq-lark");
  EXPECT_EQ(next_matching_endpoint(&it, nullptr, nullptr, DEVICE_STATE_ACTIVE), E_FAIL);
  EXPECT_EQ(it.collection, nullptr);

  EXPECT_EQ(set_endpoint_visibility(kMd2, 0), S_OK);
  EXPECT_EQ(states(kMd2), (std::vector<DWORD>{D, D}));
  EXPECT_EQ(states(kMd1), (std::vector<DWORD>{A, A}));
  EXPECT_EQ(set_endpoint_visibility(kMd2, 0), E_FAIL);  // hiding walks the active ones only
  // Both endpoints are disabled by now, so showing has to search beyond the active ones or it
  // would find nothing to show.
  EXPECT_EQ(set_endpoint_visibility(kMd2, 1), S_OK);
  EXPECT_EQ(states(kMd2), (std::vector<DWORD>{A, A}));
  EXPECT_EQ(set_endpoint_visibility(WSTR("mixing driver"), 1), E_FAIL);
}

// One step of the test below: arrange changes the store, then both mixing devices are asked and
// must give the same result.
struct DefaultCase {
  const char* what;
  std::function<void(WdmEndpointsTest*)> arrange;
  HRESULT result;
  // 1 when every role of that flow belongs to the device, 0 when at least one does not.
  int md1_render, md1_capture, md2_render, md2_capture;  // 7: left unwritten
};

TEST_F(WdmEndpointsTest, CheckDefaultEndpointsTellsWhetherEveryRoleIsTheDevices) {
  const DefaultCase cases[] = {
      {"the fall-back defaults: the first endpoints", [](WdmEndpointsTest*) {}, S_OK, 1, 1, 0, 0},
      {"one role of each flow chosen",
       [](WdmEndpointsTest* t) {
         auto md2 = t->of(kMd2);
         auto* p = t->default_policy();
         // Both flows give only the communications role to the second device. The first keeps the
         // other roles, so neither device has them all and all four flags are 0.
         for (auto& e : md2) ASSERT_EQ(p->SetDefaultEndpoint(e.id.c_str(), eCommunications), S_OK);
         p->Release();
       },
       S_OK, 0, 0, 0, 0},
      {"every role chosen", [](WdmEndpointsTest*) { ASSERT_EQ(make_endpoint_default(kMd2), S_OK); }, S_OK, 0, 0, 1,
       1},
      {"no endpoint of the flows left", [](WdmEndpointsTest* t) { t->vaudio.stop(); }, E_FAIL, 7, 7, 7, 7},
  };
  // The cases share one fixture and nothing is reset between them. The roles chosen in the second
  // are overridden by the third, and the last stops the virtual audio device, so it has to stay
  // last.
  for (auto& c : cases) {
    c.arrange(this);
    // 7 is neither answer, which tells an output left alone from one written as 0.
    int flags[4] = {7, 7, 7, 7};
    EXPECT_EQ(check_default_endpoints(kMd1, &flags[0], &flags[1]), c.result) << c.what;
    EXPECT_EQ(check_default_endpoints(kMd2, &flags[2], &flags[3]), c.result) << c.what;
    EXPECT_EQ(flags[0], c.md1_render) << c.what;
    EXPECT_EQ(flags[1], c.md1_capture) << c.what;
    EXPECT_EQ(flags[2], c.md2_render) << c.what;
    EXPECT_EQ(flags[3], c.md2_capture) << c.what;
  }
}

TEST_F(WdmEndpointsTest, DeviceEndpointsOutnumberTheMixerOnlyWithTwoOfTheDevicesOwn) {
  EXPECT_FALSE(device_endpoints_outnumber_mixer());
  // A plain "lark" has a render and a capture endpoint and passes further down; without its inputs
  // it falls short of the two that are needed.
  plug("lark --no-inputs");
  EXPECT_FALSE(device_endpoints_outnumber_mixer());
  usb.cmd("unplug");
  plug("wren");
  EXPECT_TRUE(device_endpoints_outnumber_mixer());
  usb.cmd("unplug");
  plug("lark");
  EXPECT_TRUE(device_endpoints_outnumber_mixer());
  // Hidden mixing endpoints count neither way.
  ASSERT_EQ(set_endpoint_visibility(kMd1, 0), S_OK);
  EXPECT_TRUE(device_endpoints_outnumber_mixer());
}

TEST_F(WdmEndpointsTest, SettingTheRateAlreadySetWritesNothing) {
  auto md1 = of(kMd1);
  ASSERT_EQ(md1.size(), 2u);
  // The rate would read 44100 whether the write was skipped or repeated; only the change count
  // tells the two apart.
  uint32_t before = xq::endpoints::change_count();
  EXPECT_EQ(set_endpoint_rate(md1[0].id.c_str(), 44100), S_OK);
  EXPECT_EQ(xq::endpoints::change_count(), before);
  EXPECT_EQ(set_endpoint_rate(md1[0].id.c_str(), 88200), S_OK);
  EXPECT_NE(xq::endpoints::change_count(), before);
  // The rate belongs to a single endpoint: render moves to 88200 while capture of the same device
  // stays at 44100.
  EXPECT_EQ(of(kMd1)[0].rate, 88200u);
  EXPECT_EQ(of(kMd1)[1].rate, 44100u);
  StdoutCapture out;
  EXPECT_EQ(set_endpoint_rate(md1[0].id.c_str(), 12345), E_INVALIDARG);
  EXPECT_EQ(out.text(), xqt::error_line(kStepSetFormat));
  EXPECT_EQ(set_matching_endpoints_rate(WSTR("no such device"), 48000), E_FAIL);
}

TEST_F(WdmEndpointsTest, MixingDeviceRateMovesBothEndpointsStreamsAndFiresTheEvent) {
  HANDLE h = open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Auto-reset and unsignalled, and registered before the rate changes, so the signal cannot be
  // missed.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(vwdm_register_event(h, ev), 1);
  set_mixing_device_rate(2, 48000);  // no such device: nothing
  set_mixing_device_rate(0, 48000);
  for (auto& e : of(kMd1)) EXPECT_EQ(e.rate, 48000u);
  for (auto& e : of(kMd2)) EXPECT_EQ(e.rate, 44100u);
  EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  BYTE f[VWDM_STATUS_BYTES];
  // The streams may follow a moment later, hence the polling. Both status calls fill the same
  // buffer, so each rate at offset 4 must be read before the next call overwrites it.
  EXPECT_TRUE(wait_for([&] {
    return vwdm_get_play_status(h, f) && xqt::u32_at(f, 4) == 48000 && vwdm_get_rec_status(h, f) &&
           xqt::u32_at(f, 4) == 48000;
  }));
  CloseHandle(ev);
}

TEST_F(WdmEndpointsTest, AFormatLargerThanTheRecordIsNotHandedOnCut) {
  // A policy server of the registry's choice: the one whose device format claims 48 bytes.
  std::u16string dll = xq::sysroot::to_windows_path(devkit::program_dir() + "/xqtfakeformat.dll");
  // The default value of InprocServer32 names the library COM loads for this class, so it must be
  // replaced before the rate call creates its policy object.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, WSTR("CLSID\\{294935CE-F637-4E7C-A41B-AB255460B862}\\InprocServer32"),
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                 static_cast<DWORD>((dll.size() + 1) * 2));
  RegCloseKey(key);
  auto md1 = of(kMd1);
  StdoutCapture out;
  EXPECT_EQ(set_endpoint_rate(md1[0].id.c_str(), 48000), E_FAIL);
  EXPECT_EQ(out.text(), xqt::error_line(kStepFormatTooLarge));
  DWORD sets = 0, size = sizeof sets;
  EXPECT_NE(RegGetValueW(HKEY_CURRENT_USER, WSTR("Software\\XQTest\\FormatPolicy"), WSTR("sets"), RRF_RT_REG_DWORD,
                         nullptr, &sets, &size),
            ERROR_SUCCESS);  // nothing was set
  EXPECT_EQ(of(kMd1)[0].rate, 44100u);
}

// The endpoint store as Windows programs see it ------------------------------------------

TEST_F(WdmEndpointsTest, StatesFollowPluggingUnpluggingAndAStandInThatDies) {
  plug("lark");
  EXPECT_EQ(states(u"Sevrin XQ-Lark"), (std::vector<DWORD>{A, A}));
  // Kept from before the kill: the restarted device must come back under the same ids, not as new
  // endpoints.
  auto ids = of(kMd1);
  usb.cmd("unplug");
  EXPECT_EQ(states(u"Sevrin XQ-Lark"), (std::vector<DWORD>{N, N}));  // once seen, still listed
  vaudio.kill_hard();
  EXPECT_EQ(states(kMd1), (std::vector<DWORD>{N, N}));
  std::string error;
  ASSERT_TRUE(vaudio.start(&error)) << error;
  auto again = of(kMd1);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].id, ids[0].id);
  EXPECT_EQ(again[1].id, ids[1].id);
  EXPECT_EQ(states(kMd1), (std::vector<DWORD>{A, A}));
}

TEST_F(WdmEndpointsTest, AChangeOfAnotherProcessIsSeenAndDefaultsFallBack) {
  auto md2 = of(kMd2);
  ASSERT_EQ(make_endpoint_default(kMd2), S_OK);
  // Flow 0 is render and 1 capture; role 1 is multimedia and 2 communications.
  EXPECT_EQ(default_adapter(0, 1), kMd2);
  EXPECT_EQ(xqt::run_xqsim({"endpoint", "hide", "Mixing Driver 2"}), 0);
  EXPECT_EQ(states(kMd2), (std::vector<DWORD>{D, D}));
  // The chosen default is hidden: the flow's first active endpoint answers meanwhile.
  EXPECT_EQ(default_adapter(0, 1), kMd1);
  EXPECT_EQ(default_adapter(1, 2), kMd1);
  EXPECT_EQ(xqt::run_xqsim({"endpoint", "show", "Mixing Driver 2"}), 0);
  // The choice outlived the hiding: falling back answers the question without overwriting the
  // stored default.
  EXPECT_EQ(default_adapter(0, 1), kMd2);
  // The machine's own card, added and removed by hand.
  EXPECT_EQ(xqt::run_xqsim({"endpoint", "add", "render", "Onboard Audio"}), 0);
  EXPECT_EQ(states(u"Onboard Audio"), (std::vector<DWORD>{A}));
  EXPECT_EQ(xqt::run_xqsim({"endpoint", "remove", "render", "Onboard Audio"}), 0);
  EXPECT_EQ(states(u"Onboard Audio"), (std::vector<DWORD>{N}));
}

TEST_F(WdmEndpointsTest, PolicyObjectsRefuseWhatTheEndpointCannotTakeAndChangeNothing) {
  auto md1 = of(kMd1);
  auto* dp = default_policy();
  // A well-formed id that no endpoint has, as opposed to the malformed "nonsense" further down;
  // both give E_NOTFOUND.
  EXPECT_EQ(dp->SetDefaultEndpoint(WSTR("{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}"), eConsole),
            E_NOTFOUND);
  EXPECT_EQ(dp->SetDefaultEndpoint(md1[0].id.c_str(), static_cast<ERole>(3)), E_INVALIDARG);
  EXPECT_EQ(dp->SetDefaultEndpoint(nullptr, eConsole), E_POINTER);
  // Only the render endpoint is hidden. The format checks below use md1[1], the capture endpoint,
  // which stays active.
  ASSERT_EQ(dp->SetEndpointVisibility(md1[0].id.c_str(), 0), S_OK);
  EXPECT_EQ(dp->SetDefaultEndpoint(md1[0].id.c_str(), eConsole), E_INVALIDARG);  // not active
  dp->Release();

  auto* fp = format_policy();
  WAVEFORMATEX* current = nullptr;
  ASSERT_EQ(fp->GetDeviceFormat(md1[1].id.c_str(), FALSE, &current), S_OK);
  // 22 extra bytes after the 18 of WAVEFORMATEX make the 40 of WAVEFORMATEXTENSIBLE, so the memcpy
  // below stays inside the returned block.
  ASSERT_EQ(current->cbSize, 22);
  struct Bad {
    const char* what;
    std::function<void(WAVEFORMATEXTENSIBLE&)> spoil;
  } bad[] = {
      {"block align", [](WAVEFORMATEXTENSIBLE& f) { f.Format.nBlockAlign = 8; }},
      {"average bytes", [](WAVEFORMATEXTENSIBLE& f) { f.Format.nAvgBytesPerSec += 4; }},
      {"cbSize over 22", [](WAVEFORMATEXTENSIBLE& f) { f.Format.cbSize = 30; }},
      {"a rate not offered", [](WAVEFORMATEXTENSIBLE& f) {
         // 32000 frames of 4 bytes are 128000 bytes a second: the record agrees with itself and
         // only the rate can be refused.
         f.Format.nSamplesPerSec = 32000;
         f.Format.nAvgBytesPerSec = 128000;
       }},
      {"one channel", [](WAVEFORMATEXTENSIBLE& f) {
         // One 16-bit channel gives 2 bytes a frame and 44100 * 2 = 88200 a second, so only the
         // channel count is at fault.
         f.Format.nChannels = 1;
         f.Format.nBlockAlign = 2;
         f.Format.nAvgBytesPerSec = 88200;
       }},
  };
  uint32_t before = xq::endpoints::change_count();
  for (auto& b : bad) {
    WAVEFORMATEXTENSIBLE f;
    std::memcpy(&f, current, sizeof f);
    b.spoil(f);
    EXPECT_EQ(fp->SetDeviceFormat(md1[1].id.c_str(), &f.Format, nullptr), E_INVALIDARG) << b.what;
  }
  EXPECT_EQ(xq::endpoints::change_count(), before);
  EXPECT_EQ(of(kMd1)[1].rate, 44100u);
  EXPECT_EQ(fp->SetDeviceFormat(md1[1].id.c_str(), nullptr, nullptr), E_POINTER);
  CoTaskMemFree(current);
  // current still holds the freed address here, so the null check proves that a failing call
  // clears its output.
  EXPECT_EQ(fp->GetDeviceFormat(WSTR("nonsense"), FALSE, &current), E_NOTFOUND);
  EXPECT_EQ(current, nullptr);
  fp->Release();
}

}  // namespace
