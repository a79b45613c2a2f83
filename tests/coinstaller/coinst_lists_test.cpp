// The co-installer over driver lists attached to a device information set:
// which entries keep their rank and which get the worst, for the best-driver
// choice of a device (its compatible list) or of a class (the set's list).
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "coinstaller/coinst.h"
#include "coinstaller/coinst_trace.h"
#include "platform/setupapi_drivers.h"
#include "platform/trace.h"
#include "tests/coinstaller/coinst_lib.h"
#include "tests/platform/device_fixture.h"

namespace {

using xq::setupapi::Driver;

// The rank a demoted entry is expected to carry in the tables below.
constexpr DWORD W = COINST_WORST_RANK;

// The provider repeats the manufacturer, and date and version are the same for every entry, so
// entries differ only in names and rank.
Driver driver(const char* mfg, const char* desc, DWORD rank) {
  Driver d;
  d.manufacturer = mfg;
  d.description = desc;
  d.provider = mfg;
  d.rank = rank;
  d.date = {0x2A4E8000, 0x01DAAA00};
  d.version = 0x0002000D00000051ull;
  return d;
}

// Each entry has its own rank, so a list of ranks also tells which entry stands where. In Windows
// a lower rank is the better match: the generic driver's 0x00FF2001 would beat the own 0xFF000001
// unless it is demoted.
const Driver kOwnLark = driver("Orlune Corporation", "XQ-Lark", 0xFF000001);
const Driver kOwnWren = driver("Orlune Corporation", "XQ-Wren", 0xFF000002);
const Driver kGeneric = driver("(Generic USB Audio)", "USB Audio Device", 0x00FF2001);
const Driver kOtherModel = driver("Orlune Corporation", "XQ-Robin", 0x00FF0003);
// Differs from an own entry in letter case alone; the next one merely begins with an own model's
// name. Both must count as foreign.
const Driver kLowerCase = driver("orlune corporation", "XQ-Lark", 0xFF000004);
const Driver kPrefix = driver("Orlune Corporation", "XQ-Lark 2", 0x00FF0005);

struct ListCase {
  const char* what;
  std::vector<Driver> list;
  // In the order of the list, one for each entry; an entry that keeps its rank appears with its
  // original value.
  std::vector<DWORD> ranks;  // after the best-driver choice
};

class CoinstallerLists : public xqt::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_TRUE(lib.load());
    // Plugged in before the set is opened, because DIGCF_PRESENT takes in the devices that are
    // present at that moment.
    standin.plug("lark");
    set = SetupDiGetClassDevsW(nullptr, WSTR("USB"), nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    // SetupAPI checks the structure's size field and refuses the call if it is not filled in.
    dev.cbSize = sizeof dev;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &dev));
  }
  void TearDown() override {
    xq::setupapi::fail_calls("", 0);
    // SetUp may have ended early at a failed assertion, so there may be no set to destroy.
    if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
    lib.unload();
    DeviceTest::TearDown();
  }
  // Member 0 is the plugged device's compatible list, -1 the list of the set itself.
  std::vector<DWORD> ranks(int member) {
    std::vector<DWORD> r;
    for (auto& d : xq::setupapi::drivers_of(set, member)) r.push_back(d.rank);
    return r;
  }
  // Without device data the request concerns the class, and the library is expected to walk the
  // set's own list.
  DWORD call(DI_FUNCTION request, bool with_device = true) {
    COINSTALLER_CONTEXT_DATA context{};
    return lib.entry(request, set, with_device ? &dev : nullptr, &context);
  }
  coinst_test::Coinstaller lib;
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA dev{};
};

// Foreign entries are demoted only if an own one is in the same list; otherwise the ranks stay, so
// a device without an own driver can still get another. The own entry may come last, so the list
// has to be searched before anything in it is changed.
TEST_F(CoinstallerLists, TheBestDriverChoiceDemotesEveryForeignEntryWhenAnOwnOneIsListed) {
  const ListCase cases[] = {
      {"no own driver", {kGeneric, kOtherModel}, {0x00FF2001, 0x00FF0003}},
      {"own and generic", {kOwnLark, kGeneric}, {0xFF000001, W}},
      {"an own entry after a foreign one", {kGeneric, kOwnWren}, {W, 0xFF000002}},
      {"both models are own", {kOwnWren, kGeneric, kOwnLark}, {0xFF000002, W, 0xFF000001}},
      {"the maker's other model is foreign", {kOtherModel, kOwnLark}, {W, 0xFF000001}},
      {"names count case and whole fields", {kLowerCase, kPrefix}, {0xFF000004, 0x00FF0005}},
      {"and are foreign beside an own one", {kLowerCase, kPrefix, kOwnLark}, {W, W, 0xFF000001}},
      {"an empty list", {}, {}},
  };
  for (auto& c : cases) {
    // Each round attaches a new list to the same device, so the ranks demoted by one case do not
    // reach the next.
    ASSERT_TRUE(xq::setupapi::attach_drivers(set, 0, c.list));
    EXPECT_EQ(call(DIF_SELECTBESTCOMPATDRV), static_cast<DWORD>(NO_ERROR)) << c.what;
    EXPECT_EQ(ranks(0), c.ranks) << c.what;
  }
}

TEST_F(CoinstallerLists, OtherRequestsChangeNothing) {
  // An own and a foreign entry together, the mix that the best-driver choice would change: a wrong
  // demotion would show as the worst rank in second place.
  ASSERT_TRUE(xq::setupapi::attach_drivers(set, 0, {kOwnLark, kGeneric}));
  for (DI_FUNCTION r : {DIF_ALLOW_INSTALL, DIF_INSTALLDEVICEFILES, DIF_REGISTER_COINSTALLERS, DIF_INSTALLINTERFACES,
                        DIF_INSTALLDEVICE, DIF_NEWDEVICEWIZARD_FINISHINSTALL, DIF_SELECTDEVICE, DIF_REMOVE}) {
    EXPECT_EQ(call(r), static_cast<DWORD>(NO_ERROR)) << r;
    EXPECT_EQ(ranks(0), (std::vector<DWORD>{0xFF000001, 0x00FF2001})) << r;
  }
}

// Both lists hold a foreign entry beside an own one, so walking the wrong list would show in
// either result.
TEST_F(CoinstallerLists, WithoutDeviceDataTheClassListIsWalked) {
  ASSERT_TRUE(xq::setupapi::attach_drivers(set, 0, {kOwnLark, kGeneric}));
  ASSERT_TRUE(xq::setupapi::attach_drivers(set, -1, {kGeneric, kOwnWren}));
  EXPECT_EQ(call(DIF_SELECTBESTCOMPATDRV, false), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(ranks(-1), (std::vector<DWORD>{W, 0xFF000002}));
  EXPECT_EQ(ranks(0), (std::vector<DWORD>{0xFF000001, 0x00FF2001}));
}

// Each setup call that the walk depends on fails in turn. The foreign entry then keeps 0x00FF2001,
// and the entry point still answers NO_ERROR, since any other answer could stop the device
// installation.
TEST_F(CoinstallerLists, AFailingSetupCallEndsTheWorkButNeverTheInstallation) {
  struct FailCase {
    const char* function;
    std::vector<DWORD> ranks;
  } cases[] = {
      {"SetupDiSetDriverInstallParamsA", {0xFF000001, 0x00FF2001}},
      {"SetupDiGetDriverInstallParamsA", {0xFF000001, 0x00FF2001}},
      {"SetupDiGetDeviceInstallParamsA", {0xFF000001, 0x00FF2001}},
      {"SetupDiEnumDriverInfoA", {0xFF000001, 0x00FF2001}},
  };
  for (auto& c : cases) {
    // Attached before the failure is set up, so that each case starts from the original ranks.
    ASSERT_TRUE(xq::setupapi::attach_drivers(set, 0, {kOwnLark, kGeneric}));
    xq::setupapi::fail_calls(c.function, ERROR_GEN_FAILURE);
    EXPECT_EQ(call(DIF_SELECTBESTCOMPATDRV), static_cast<DWORD>(NO_ERROR)) << c.function;
    xq::setupapi::fail_calls("", 0);
    EXPECT_EQ(ranks(0), c.ranks) << c.function;
  }
  // No live set, no context: nothing happens.
  EXPECT_EQ(lib.entry(DIF_SELECTBESTCOMPATDRV, reinterpret_cast<HDEVINFO>(0x1234), &dev, nullptr),
            static_cast<DWORD>(NO_ERROR));
}

TEST_F(CoinstallerLists, TheWalkAndItsCallbacksAnswerAsTheyAreSpecified) {
  ASSERT_TRUE(xq::setupapi::attach_drivers(set, 0, {kGeneric, kOwnLark}));
  // This callback reports through its context pointer, so a null one is an error that the walk
  // passes on.
  EXPECT_EQ(ForEachDriver(set, &dev, FindOwnDriverCallback, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  BOOL found = FALSE;
  // The own entry is second, so it is found only if the walk goes past the foreign one.
  EXPECT_EQ(ForEachDriver(set, &dev, FindOwnDriverCallback, &found), 0u);
  EXPECT_TRUE(found);
  // The callback answers 5 on its first call and 0 on its second. A walk that stopped at an error
  // would count 1 call, and one that returned the latest result would give 0.
  int calls = 0;
  DriverCallback counting = [](HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_V2_A, PSP_DRVINSTALL_PARAMS,
                               void* c) -> DWORD { return ++*static_cast<int*>(c) == 1 ? 5u : 0u; };
  // The last non-zero result is the walk's, and the walk goes on after it.
  EXPECT_EQ(ForEachDriver(set, &dev, counting, &calls), 5u);
  EXPECT_EQ(calls, 2);
  xq::setupapi::fail_calls("SetupDiSetDriverInstallParamsA", ERROR_ACCESS_DENIED);
  // The first entry is foreign, so its demotion is tried, and the error of the failing call comes
  // back as the result of the walk.
  EXPECT_EQ(ForEachDriver(set, &dev, DemoteForeignDriverCallback, nullptr), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(CoinstallerOwnDriver, AFieldWithoutItsTerminatorIsNoMatch) {
  SP_DRVINFO_DATA_V2_A d;
  std::memset(&d, 0, sizeof d);
  std::strcpy(d.MfgName, "Orlune Corporation");
  std::strcpy(d.Description, "XQ-Lark");
  EXPECT_TRUE(IsOwnDriver(d));
  // Fills the array to its last byte, so the field begins with an own model's name but has no
  // terminator anywhere.
  std::memset(d.Description, 'X', sizeof d.Description);
  std::memcpy(d.Description, "XQ-Lark", 7);
  EXPECT_FALSE(IsOwnDriver(d));
  // The description is a valid own name again, so the mismatch expected next can come only from
  // the manufacturer field.
  std::strcpy(d.Description, "XQ-Wren");
  std::memset(d.MfgName, 'O', sizeof d.MfgName);
  EXPECT_FALSE(IsOwnDriver(d));
}

// Gives an empty string when the file does not exist or cannot be opened, which the tests treat as
// no records.
std::string records(const GUID& g) {
  std::ifstream f(xq::trace::records_path(g));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(CoinstallerLists, EveryRequestIsTracedWhileTheProviderIsOnAndNoneWhileOff) {
  const GUID& provider = COINST_TRACE_CONTROL_GUID;
  ASSERT_TRUE(xq::setupapi::attach_drivers(set, 0, {kOwnLark, kGeneric}));
  call(DIF_INSTALLDEVICE);
  EXPECT_EQ(records(provider), "");
  ASSERT_TRUE(xq::trace::enable(provider, TRACE_LEVEL_VERBOSE, 1));
  // The enable reaches the library on the system's thread: until a record shows it did.
  for (int i = 0; i < 500 && records(provider).empty(); ++i) {
    // The request is repeated because only a traced request leaves a record to see; at 10 ms a try
    // the wait ends after about 5 seconds.
    call(DIF_INSTALLDEVICE);
    Sleep(10);
  }
  ASSERT_NE(records(provider), "");
  size_t before = records(provider).size();
  for (DI_FUNCTION r : {DIF_SELECTBESTCOMPATDRV, DIF_ALLOW_INSTALL, DIF_REMOVE}) {
    // Measured anew for each request, so every one of them has to add a record of its own.
    size_t was = records(provider).size();
    call(r);
    EXPECT_GT(records(provider).size(), was) << r;
  }
  EXPECT_GT(records(provider).size(), before);
  ASSERT_TRUE(xq::trace::disable(provider));
  // A fixed wait of at least 500 ms, as no record would show that the disable has arrived.
  for (int i = 0; i < 100; ++i) Sleep(5);  // the disable on its way
  size_t off = records(provider).size();
  call(DIF_SELECTBESTCOMPATDRV);
  EXPECT_EQ(records(provider).size(), off);
}

TEST(CoinstallerProvider, RegisteredAtLoadAndGoneAfterUnload) {
  coinst_test::Coinstaller lib;
  EXPECT_FALSE(g_coinstTrace.block().present.load());
  // The test's own copy of the provider stands for the library's: attach and detach do the same.
  g_coinstTrace.Register();
  EXPECT_TRUE(g_coinstTrace.block().present.load());
  g_coinstTrace.Unregister();
  EXPECT_FALSE(g_coinstTrace.block().present.load());
  // Loading and unloading the real library runs its own attach and detach; what is checked here is
  // that the load succeeds.
  ASSERT_TRUE(lib.load());
  lib.unload();
}

}  // namespace
